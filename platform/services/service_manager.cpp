/*
 * Builds the registry path for a service name and wraps options into a deferred opener.
 */
#include "platform/services/service_manager.h"

namespace portavo {

std::wstring ServiceConfigKey(std::wstring_view name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + std::wstring(name);
}

// The lambda copies the options, so the opener can outlive the argument.
ServiceManagerOpener SystemServiceManagerOpener(const ServiceManagerOptions& options) {
  return [options](int& error) { return OpenSystemServiceManager(error, options); };
}

}  // namespace portavo
