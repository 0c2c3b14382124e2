#include "elmavor/platform/single_instance.h"

namespace elmavor::platform {

// Only Windows knows taskbar identities and per-session named mutexes; elsewhere every copy
// runs on its own.
void set_app_user_model_id(const std::string&) {}

InstanceClaim claim_single_instance(const std::string&) {
    return InstanceClaim::first;
}

}  // namespace elmavor::platform
