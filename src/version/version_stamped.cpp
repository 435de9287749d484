// Version() over the stamped values. Kept in its own file so that code which only needs
// Version(const Stamp&) (the tests) does not pull in the generated stamp.
#include "version/build_info.hpp"

namespace pillarwell::version {

errs::Result<BuildInfo> Version() { return Version(BuildStamp()); }

}  // namespace pillarwell::version
