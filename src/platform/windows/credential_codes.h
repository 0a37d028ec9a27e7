#pragma once
// How a Windows error code of the Credential Manager reads in the platform layer.

#include "platform/credential_store.h"

namespace mvr::platform::win {

CredentialError credential_error(unsigned long code);

}  // namespace mvr::platform::win
