#ifndef QZ_TAMSRY_PROFILE_H_
#define QZ_TAMSRY_PROFILE_H_

#include "frame/profile.h"

namespace Tamsry {

// What sets tamsry apart within the shared daemon frame.
const frame::Profile& profile();

}  // namespace Tamsry

#endif  // QZ_TAMSRY_PROFILE_H_
