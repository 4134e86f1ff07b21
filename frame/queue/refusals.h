#ifndef QZ_FRAME_QUEUE_REFUSALS_H_
#define QZ_FRAME_QUEUE_REFUSALS_H_

// The daemon's account of the rows the receiving database refused: its known
// failures (which a batch leaves out), its refused rows and their file
// (frame/queue/refused_rows.h), and the metrics, kept in step.

#include <string>
#include <vector>


namespace frame {

struct Daemon;

// At start-up, once the configuration is read: the file path, the retry signal's
// handler, and the empty list written with this process's id.
void start_refused_rows(Daemon& daemon);

// Row `id` was refused (`attempts` tries, the last with `error`): counted in the
// metrics, recorded, and the file rewritten.
void record_refusal(Daemon& daemon, unsigned long long id, const std::string& error,
                    unsigned long long attempts);

// At the top of a cycle: when a retry was asked for (SIGUSR1) since the last call,
// logs "Retrying <n> refused queue rows, as asked.", forgets the known failures
// and the refused rows, lets the profile report it (Operations::refused_forgotten)
// and rewrites the file. Returns whether it did.
bool retry_refused_if_asked(Daemon& daemon);

// Row `id`s, held back until now, are to be tried again (rows too big for a limit
// since raised, say): forgotten as known failures and refused rows, and the file
// rewritten.
void forget_refusals(Daemon& daemon, const std::vector<unsigned long long>& ids);

}  // namespace frame

#endif  // QZ_FRAME_QUEUE_REFUSALS_H_
