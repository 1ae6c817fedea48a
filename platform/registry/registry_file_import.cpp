// Importing registry files into the registry, and the errors of files that
// cannot be opened.
#include <cerrno>
#include <fstream>
#include <istream>
#include <system_error>

#include "platform/registry/registry_file.h"
#include "platform/registry/registry_file_detail.h"
#include "util/text.h"

namespace portavo {

RegStatus RegistryApplyingSink::OnKey(RegistryRoot root, std::wstring_view path) {
  return registry_.CreateKey(root, path);
}

RegStatus RegistryApplyingSink::OnDeleteKey(RegistryRoot root, std::wstring_view path) {
  // A key that is already gone counts as deleted, so a "[-...]" line works whether or not the
  // registry had the key. Other failures pass through and end the reading.
  const RegStatus status = registry_.DeleteKey(root, path);
  return status == kRegNotFound ? kRegOk : status;
}

RegStatus RegistryApplyingSink::OnValue(RegistryRoot root, std::wstring_view path,
                                        const RegistryValue& value) {
  return registry_.SetValue(root, path, value.name, value.type, value.data);
}

RegStatus RegistryApplyingSink::OnDeleteValue(RegistryRoot root, std::wstring_view path,
                                              std::wstring_view name) {
  const RegStatus status = registry_.DeleteValue(root, path, name);
  return status == kRegNotFound ? kRegOk : status;
}

RegistryFileResult registry_detail::FileError(std::wstring_view what, int error) {
  const RegStatus status = error == ENOENT || error == ENOTDIR ? kRegNotFound
                           : error == EACCES || error == EPERM ? kRegAccessDenied
                                                               : kRegIoFailed;
  std::wstring text(what);
  // With `error` 0 there is no reason to add: the text is just `what` and a full stop, and the
  // status is kRegIoFailed.
  if (error != 0) {
    text += L": " + Utf8ToWideLenient(std::generic_category().message(error));
  }
  return {status, 0, text + L"."};
}

RegistryFileResult ImportRegistryFile(Registry& registry, std::istream& in) {
  RegistryApplyingSink sink(registry);
  RegistryFileResult result;
  // The lambda hands the reader's status to the transaction, so entries applied before a bad line
  // are undone with it.
  const RegStatus status = registry.RunInTransaction([&] {
    result = ReadRegistryFile(in, sink);
    return result.status;
  });
  // Here the file was read to its end but the transaction failed, so no line is to blame and the
  // line is 0. A reading error is kept as it is, since it has the line and the message.
  if (result.ok() && status != kRegOk) {
    result = {status, 0, RegistryErrorText(status)};
  }
  return result;
}

RegistryFileResult ImportRegistryFile(Registry& registry, const std::string& filePath) {
  // Opening a stream need not set errno; without this a stale value could be given as the reason.
  errno = 0;
  std::ifstream in(registry_detail::NativePath(filePath), std::ios::binary);
  if (!in) {
    return registry_detail::FileError(L"The file cannot be opened", errno);
  }
  return ImportRegistryFile(registry, in);
}

}  // namespace portavo
