// The identifiers of PortavoLib, the automation interface of Portavo, as a
// client sees them: the class PortavoConfig, its interface IPortavoConfig
// (dual: every method is reachable through IDispatch), and the interface
// IProgressCallback that a client implements and hands to Init.
//
// Needs only the component runtime stand-in, so that a client program can
// include it without anything else of Portavo, and so that every layer that
// names one of these interfaces (the transfer logger holds the client's
// callback; the automation object and the client library implement them)
// takes the one declaration here.
#pragma once

#include <cstdint>

#include "platform/component/automation_types.h"

namespace portavo {

// The type library PortavoLib, version 1.0.
inline constexpr GUID kPortavoLibraryId{
    0xB0E2697B, 0x7296, 0x4FAD, {0x88, 0xAC, 0x47, 0x96, 0x28, 0x8D, 0xEC, 0xB6}};
inline constexpr std::uint16_t kPortavoLibraryMajor = 1;
inline constexpr std::uint16_t kPortavoLibraryMinor = 0;

// The class PortavoConfig.
inline constexpr CLSID kClsidPortavoConfig{
    0x47A8A3E7, 0x9C7E, 0x4204, {0xB2, 0x9A, 0x49, 0x0E, 0x6E, 0x5E, 0x17, 0x57}};
// IPortavoConfig, its default interface.
inline constexpr IID kIidIPortavoConfig{
    0x2B9D8F63, 0x5FA5, 0x46B5, {0xAA, 0x17, 0xBB, 0xDC, 0x2A, 0xFE, 0xB0, 0x46}};
// IPortavoConfig2: IPortavoConfig and Restore. The object's IDispatch serves
// it, so Restore is reachable by name as well.
inline constexpr IID kIidIPortavoConfig2{
    0x45592402, 0x6B38, 0x4846, {0xB0, 0x12, 0x84, 0x6A, 0x03, 0x2B, 0xFA, 0x75}};
// IPortavoConfig3: IPortavoConfig2 and GetLastBackup, which names the backup
// the object's last Import or Restore wrote. The object's IDispatch serves
// it; a server without it answers the name with DISP_E_UNKNOWNNAME.
inline constexpr IID kIidIPortavoConfig3{
    0xF81EF59E, 0x8107, 0x4CEC, {0x9A, 0xD5, 0x58, 0x7E, 0xBE, 0xA8, 0xCF, 0x67}};
// IPortavoConfig4: IPortavoConfig3 and SetPassphrase, which hands the
// object the passphrase of its next transfer: an Export writes an encrypted
// archive with it, an Import or Restore opens one (and encrypts its backup)
// with it. The object's IDispatch serves it; a server without it answers
// the name with DISP_E_UNKNOWNNAME.
inline constexpr IID kIidIPortavoConfig4{
    0x727ED1F9, 0xAF2F, 0x445B, {0xAD, 0xC5, 0x3F, 0x67, 0xAF, 0x4E, 0x18, 0xCD}};
// IPortavoConfig5: IPortavoConfig4 and PreviewImport, which tells what an
// Import or Restore of an archive would change, changing nothing. The
// object's IDispatch serves it; a server without it answers the name with
// DISP_E_UNKNOWNNAME.
inline constexpr IID kIidIPortavoConfig5{
    0x254B7FBF, 0x5478, 0x4098, {0xB8, 0x20, 0xCA, 0xA3, 0xEE, 0x98, 0x79, 0x55}};
// IPortavoConfig6: IPortavoConfig5 and ImportArchive, an Import or Restore
// of only some of the archive's groups, or one that leaves the server alone
// when it would change nothing. The object's IDispatch serves it; a server
// without it answers the name with DISP_E_UNKNOWNNAME.
inline constexpr IID kIidIPortavoConfig6{
    0x23D9EB1A, 0xC23B, 0x4626, {0xB7, 0x82, 0x2B, 0x47, 0x24, 0x9D, 0x86, 0x32}};
// IPortavoConfig7: IPortavoConfig6 and the form of it a script uses, whose
// host sees a failure only as an error: the LastError property, and Open,
// ExportTo, ImportFrom and RestoreFrom, which do what Init (without a
// callback), Export, Import and Restore do but raise an automation
// exception (DISP_E_EXCEPTION with the source kPortavoProgIdIndependent, the
// last-error text and kPortavoTransferFailed) where those answer S_FALSE.
// The methods of the earlier interfaces answer as they always did.
inline constexpr IID kIidIPortavoConfig7{
    0x1C16EFED, 0x5BBC, 0x4BE4, {0xAA, 0xB4, 0x11, 0xAC, 0x6C, 0x4B, 0x0E, 0xC4}};
// IProgressCallback, implemented by the client.
inline constexpr IID kIidIProgressCallback{
    0x903540AA, 0x9DD6, 0x40DC, {0x9B, 0x01, 0xB8, 0x81, 0xD2, 0x40, 0xEC, 0x3B}};

// Dispatch ids of IPortavoConfig, with their parameters:
//   Init(in string sVelaAppPath, in int32 lLogLevel, in IUnknown pCallBack)
//   Exit()
//   Import(in string sFilePathExport)      the archive to apply
//   Export(in string sFilePathImport)      the archive to write
//   GetLastError(out string sError)
// and of IPortavoConfig2:
//   Restore(in string sBackupPath)         the backup to restore exactly
// and of IPortavoConfig3:
//   GetLastBackup(out string sBackupPath)  the backup the last Import or
//                                          Restore wrote; empty when none
// and of IPortavoConfig4:
//   SetPassphrase(in string sPassphrase)   the passphrase of the next
//                                          Export, Import or Restore; empty
//                                          drops the one held
// and of IPortavoConfig5:
//   PreviewImport(in string sFilePath, in int32 lFlags, out string sPlan)
//                                          the plan (JSON) of an Import
//                                          (lFlags bit 1 clear) or Restore
//                                          (set) of sFilePath, with diffs
//                                          when bit 2 is set
// and of IPortavoConfig6:
//   ImportArchive(in string sFilePath, in int32 lFlags, out int32 lApplied)
//                                          an Import (lFlags bit 1 clear) or
//                                          Restore (set) of sFilePath;
//                                          lApplied 1 when it was applied, 0
//                                          when it changed nothing
// and of IPortavoConfig7, the script form:
//   LastError                              property (read only): the
//                                          last-error text
//   Open(in string sVelaAppPath, in int32 lLogLevel)
//                                          Init without a callback
//   ExportTo(in string sFilePath)          Export
//   ImportFrom(in string sFilePath)        Import
//   RestoreFrom(in string sBackupPath)     Restore
// Every method up to IPortavoConfig6 answers S_OK or S_FALSE (a failed
// transfer); those of IPortavoConfig7 S_OK or an automation exception.
inline constexpr DISPID kDispidInit = 1;
inline constexpr DISPID kDispidExit = 2;
inline constexpr DISPID kDispidImport = 3;
inline constexpr DISPID kDispidExport = 4;
inline constexpr DISPID kDispidGetLastError = 5;
inline constexpr DISPID kDispidRestore = 6;
inline constexpr DISPID kDispidGetLastBackup = 7;
inline constexpr DISPID kDispidSetPassphrase = 8;
inline constexpr DISPID kDispidPreviewImport = 9;
inline constexpr DISPID kDispidImportArchive = 10;
inline constexpr DISPID kDispidLastError = 11;
inline constexpr DISPID kDispidOpen = 12;
inline constexpr DISPID kDispidExportTo = 13;
inline constexpr DISPID kDispidImportFrom = 14;
inline constexpr DISPID kDispidRestoreFrom = 15;
// The result code of the automation exception of a failed call of the
// script form (FACILITY_ITF, code 0x0200); a call refused outright (a
// transfer of the object runs, an argument it does not take) carries the
// refusal's own code instead.
inline constexpr HRESULT kPortavoTransferFailed = static_cast<HRESULT>(0x80040200u);
// The names a script creates the class by: the ProgID of this version and
// the version-independent one, whose CurVer names the first. Both are keys
// beside CLSID below the classes root, each with a CLSID subkey.
inline constexpr wchar_t kPortavoProgId[] = L"Portavo.Config.1";
inline constexpr wchar_t kPortavoProgIdIndependent[] = L"Portavo.Config";
// The lFlags of PreviewImport and ImportArchive. A restore, not an import:
inline constexpr std::int32_t kPreviewRestore = 1;
inline constexpr std::int32_t kImportRestore = kPreviewRestore;
// PreviewImport: each changed configuration file's diff.
inline constexpr std::int32_t kPreviewWithDiff = 2;
// Only these groups of the archive (none of the three: all of them); the
// others stay as they are, the archive is checked whole and the backup
// holds everything.
inline constexpr std::int32_t kImportOnlyConfig = 4;
inline constexpr std::int32_t kImportOnlyRegistry = 8;
inline constexpr std::int32_t kImportOnlyDatabases = 16;
// ImportArchive: when the import would change nothing, nothing is done (no
// backup, no stop) and lApplied is 0.
inline constexpr std::int32_t kImportIfChanged = 32;
// IProgressCallback::ProgressInfo.
inline constexpr DISPID kDispidProgressInfo = 0x60010000;

// IProgressCallback: the client's object. Portavo keeps it referenced from
// Init until Exit (or the next Init) and does not call it.
class IProgressCallback : public IUnknown {
 public:
  virtual HRESULT ProgressInfo(std::int32_t lStep, std::int32_t lMax, BSTR bszInfo) = 0;

 protected:
  ~IProgressCallback() = default;
};

}  // namespace portavo
