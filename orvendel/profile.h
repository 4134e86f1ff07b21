#ifndef QZ_ORVENDEL_PROFILE_H_
#define QZ_ORVENDEL_PROFILE_H_

#include "frame/profile.h"

namespace Orvendel {

// What sets orvendel apart within the shared daemon frame.
const frame::Profile& profile();

}  // namespace Orvendel

#endif  // QZ_ORVENDEL_PROFILE_H_
