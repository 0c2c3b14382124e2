#pragma once
// One running copy per user: the taskbar identity of the process and a named mutex that the
// first copy holds for its whole life. Windows only; elsewhere both are no-ops.

#include <string>

namespace elmavor::platform {

// Groups the program's windows and notifications under one taskbar identity. Must run before
// any window exists.
void set_app_user_model_id(const std::string& id);

enum class InstanceClaim { first, already_running };

// Creates (or opens) the named mutex. The first copy keeps it until the process ends; a later
// copy learns that one already runs. Fails with std::system_error when the mutex cannot be
// created.
InstanceClaim claim_single_instance(const std::string& name);

}  // namespace elmavor::platform
