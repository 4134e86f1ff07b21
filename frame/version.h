#ifndef QZ_FRAME_VERSION_H_
#define QZ_FRAME_VERSION_H_

// The program's version, the same for the three daemons: the project's version,
// which the build takes from the packages' changelog (debian/changelog).

namespace frame {

inline constexpr const char* kVersion = QZ_VERSION;

}  // namespace frame

#endif  // QZ_FRAME_VERSION_H_
