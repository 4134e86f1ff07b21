#ifndef QZ_FRAME_RECOVERY_ANSWER_COMMAND_H_
#define QZ_FRAME_RECOVERY_ANSWER_COMMAND_H_

// The operator's answer to a hold of group mode (judgement.h): `<daemon>
// --went-back=<word>`, run on any host that has the daemon's configuration.

#include <ostream>
#include <string>

#include "frame/profile.h"

namespace frame::recovery {

// Reads the configuration at profile.config_path, connects to the queue's server
// and stores `word` as the answer to the hold of the queue recorded there; the
// copy that drains the queue acts on it at its next cycle. Writes what it did to
// `out` and returns 0; 1 when the queue is not held (or the configuration, the
// server or the table cannot be read: said); 2 for a word that is not an answer,
// or not one to this hold.
int went_back_command(const Profile& profile, const std::string& word, std::ostream& out);

}  // namespace frame::recovery

#endif  // QZ_FRAME_RECOVERY_ANSWER_COMMAND_H_
