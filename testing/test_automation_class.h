// The automation class of the local-server tests, served by the program
// automation_test_server: its identifiers, its type library description and
// its class table entry.
//
// ITestObject (dual), dispatch ids:
//   1 Echo(in string sText, out string sCopy)   sCopy = sText; remembered
//   2 Recall(out string sText)                  the last text echoed
//   3 Hold(in IUnknown pCallBack)               keeps the callback in the
//     global interface table as IProgressCallback (the table's result is
//     returned); null drops the one held
//   4 Drop()                                    drops the callback held
//   5 ProcessId(out int32 lPid)                 the server's process id
#pragma once

#include "automation/local_server.h"
#include "platform/component/type_library.h"

namespace portavo::testing {

// {5B7E2A10-3C4D-4E5F-8A9B-0C1D2E3F4A5B}
inline constexpr GUID kTestLibraryId{
    0x5B7E2A10, 0x3C4D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
// {5B7E2A11-3C4D-4E5F-8A9B-0C1D2E3F4A5B}
inline constexpr CLSID kTestClassId{
    0x5B7E2A11, 0x3C4D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
// {5B7E2A12-3C4D-4E5F-8A9B-0C1D2E3F4A5B}
inline constexpr IID kIidTestObject{
    0x5B7E2A12, 0x3C4D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};

inline constexpr DISPID kDispidEcho = 1;
inline constexpr DISPID kDispidRecall = 2;
inline constexpr DISPID kDispidHold = 3;
inline constexpr DISPID kDispidDrop = 4;
inline constexpr DISPID kDispidProcessId = 5;

const TypeLibraryDescription& TestTypeLibrary();
// The class table entry: "PortavoTestObject Class", version "1.0".
LocalServerClass TestServerClass();

}  // namespace portavo::testing
