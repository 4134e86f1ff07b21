#ifndef QZ_QUENLOW_PROFILE_H_
#define QZ_QUENLOW_PROFILE_H_

#include "frame/profile.h"

namespace Quenlow {

// What sets quenlow apart within the shared daemon frame.
const frame::Profile& profile();

}  // namespace Quenlow

#endif  // QZ_QUENLOW_PROFILE_H_
