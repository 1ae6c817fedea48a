// The client library of Portavo: activates PortavoConfig in its local
// server and calls it through typed wrappers.
//
//   portavo::PortavoClient client;
//   HRESULT hr = client.Activate();            // REGDB_E_CLASSNOTREG: run
//                                              // "portavo -RegServerPerUser"
//   hr = client.Init(L"/opt/velastore/", 3, callback.get());
//   hr = client.Export(L"/tmp/config.zip");     // S_FALSE: see LastError()
//   std::wstring why = client.LastError();
//   client.Exit();
//
// Every call blocks the calling thread until the server replies; a client
// and the objects it hands out belong to the thread that activated it. The
// server ends once every client has released its object.
//
// Needs only the component runtime stand-in (platform/); built as the one
// library libportavo_client.a with its headers (see automation/CLIENT.md).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "interface/portavo_ids.h"
#include "platform/component/automation_types.h"
#include "platform/component/com_client.h"
#include "platform/component/unknown_impl.h"

namespace portavo {

class PortavoClient {
 public:
  // Creates PortavoConfig in its local server (started with "-Embedding"
  // when none runs). S_OK, or the activation's failure: REGDB_E_CLASSNOTREG
  // when the class is not registered, CO_E_SERVER_EXEC_FAILURE when the
  // server cannot be started or offers nothing in time, E_ACCESSDENIED when
  // the server belongs to another user.
  HRESULT Activate(const ActivationOptions& options = {});
  // Uses an object the caller activated already (IPortavoConfig or
  // IDispatch); E_NOINTERFACE when it has no IDispatch.
  HRESULT Attach(IUnknown* object);
  // Releases the object; the server may end.
  void Release();
  bool active() const { return static_cast<bool>(dispatch_); }

  // The methods of IPortavoConfig6, called by name through IDispatch. S_OK
  // or S_FALSE as the server answers; a failure of the call itself
  // (E_UNEXPECTED when not activated, RPC_E_DISCONNECTED when the server
  // went away, DISP_E_... when the server is not what it should be).
  HRESULT Init(std::wstring_view installFolder, std::int32_t logLevel, IUnknown* callback);
  HRESULT Exit();
  HRESULT Import(std::wstring_view archivePath);
  HRESULT Export(std::wstring_view archivePath);
  // IPortavoConfig2::Restore: the installation exactly as the backup holds
  // it (DISP_E_UNKNOWNNAME from a server without it).
  HRESULT Restore(std::wstring_view backupPath);
  HRESULT GetLastError(std::wstring& text);
  // GetLastError's text; empty when the call fails.
  std::wstring LastError();
  // IPortavoConfig3::GetLastBackup: the backup the object's last Import or
  // Restore wrote, empty when none (DISP_E_UNKNOWNNAME, `path` empty, from
  // a server without it).
  HRESULT GetLastBackup(std::wstring& path);
  // IPortavoConfig4::SetPassphrase: the passphrase (UTF-8) of the object's
  // next transfer; empty drops it. The automation string it travels in is
  // wiped after the call. E_INVALIDARG for text that is not UTF-8
  // (nothing is sent); DISP_E_UNKNOWNNAME from a server without it.
  HRESULT SetPassphrase(std::string_view passphrase);
  // IPortavoConfig5::PreviewImport: what an Import (or with kPreviewRestore
  // in `flags` a Restore) of `archivePath` would change, changing nothing;
  // kPreviewWithDiff adds the configuration files' diffs. S_OK with
  // `planJson` the server's JSON document (UTF-8); S_FALSE, `planJson`
  // empty, when the archive is refused (see LastError());
  // DISP_E_UNKNOWNNAME from a server without it.
  HRESULT PreviewImport(std::wstring_view archivePath, std::int32_t flags, std::string& planJson);
  // IPortavoConfig6::ImportArchive: an Import (or with kImportRestore in
  // `flags` a Restore) of `archivePath`, of only the groups its
  // kImportOnly... flags name (none: all); with kImportIfChanged nothing is
  // done when nothing would change. `applied` true when the archive was
  // applied (the server stopped and started again), false when it changed
  // nothing or the call failed. S_OK or S_FALSE as Import answers;
  // DISP_E_UNKNOWNNAME from a server without it.
  HRESULT ImportArchive(std::wstring_view archivePath, std::int32_t flags, bool& applied);

  IDispatch* dispatch() const { return dispatch_.get(); }

 private:
  HRESULT Call(std::wstring_view method, Variant* arguments, std::uint32_t count);
  HRESULT CallWithPath(std::wstring_view method, std::wstring_view path);
  // Calls `method` with one string out parameter; `text` empty on failure.
  HRESULT CallForString(std::wstring_view method, std::wstring& text);

  ComPtr<IDispatch> dispatch_;
};

// A callback object to hand to Init: IUnknown and IProgressCallback. The
// server keeps it referenced from Init until Exit, the next Init or the end
// of the connection.
//
// During Export and Import the server calls ProgressInfo with the step's
// name in `info` ("unpack", "backup", "check", "stop", "apply",
// "registry", "restart"; "pack" for an export), the KiB done in `step` and the KiB of the
// whole step in `max` (0 when the step has no byte measure): at most about
// ten times a second, and once at each change of step. ProgressInfo runs
// `onProgress` on the thread blocked in Export or Import and answers S_OK
// when it returns true (or when no handler is set), E_ABORT when it returns
// false: the server then cancels the transfer (see automation/CLIENT.md).
class ProgressCallback final : public UnknownImpl<IProgressCallback, kIidIProgressCallback> {
 public:
  // True: go on; false: ask the server to cancel the transfer.
  using Handler = std::function<bool(std::int32_t step, std::int32_t max, std::wstring_view info)>;

  // A new object with one reference for the caller.
  static ComPtr<ProgressCallback> Create(Handler onProgress = {});
  // The same for a handler that only watches (returns nothing): the
  // transfer always goes on.
  template <typename Watcher>
  requires std::is_void_v<
      std::invoke_result_t<Watcher&, std::int32_t, std::int32_t, std::wstring_view>>
  static ComPtr<ProgressCallback> Create(Watcher onProgress) {
    return Create(Handler([watch = std::move(onProgress)](std::int32_t step, std::int32_t max,
                                                          std::wstring_view info) mutable {
      watch(step, max, info);
      return true;
    }));
  }

  HRESULT ProgressInfo(std::int32_t lStep, std::int32_t lMax, BSTR bszInfo) override;

 private:
  // IDispatch of the same object, the way the server reaches ProgressInfo
  // (kDispidProgressInfo, the arguments last first: bszInfo, lMax, lStep).
  class Dispatch final : public InnerInterface<IDispatch> {
   public:
    explicit Dispatch(ProgressCallback& owner) : InnerInterface(owner), owner_(owner) {}
    HRESULT GetTypeInfoCount(std::uint32_t* count) override;
    HRESULT GetTypeInfo(std::uint32_t index, std::uint32_t locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, std::uint32_t count,
                          std::uint32_t locale, DISPID* ids) override;
    HRESULT Invoke(DISPID id, const IID& iid, std::uint32_t locale, std::uint16_t flags,
                   DispParams* params, Variant* result, ExcepInfo* exception,
                   std::uint32_t* argumentError) override;

   private:
    ProgressCallback& owner_;
  };

  explicit ProgressCallback(Handler onProgress)
      : onProgress_(std::move(onProgress)), dispatch_(*this) {}
  ~ProgressCallback() override = default;

  // IDispatch: the member above.
  HRESULT QueryOtherInterface(const IID& iid, void** object) override;

  Handler onProgress_;
  Dispatch dispatch_;
};

// One line for a user that says what an activation failure means and what
// to do about it.
std::wstring ActivationAdvice(HRESULT result);

}  // namespace portavo
