// The substitute directory server, the program "VelaServer.exe" that tests and
// the demo run in place of the real server. It honours the server contract
// (server_contract.h) and nothing more:
//
//   VelaServer.exe -start -h    runs until stopped, holding the global mutex
//                               "KVelastore2RunMutex"; further arguments are
//                               accepted and ignored. Exit 0 after a stop, 1
//                               when an instance runs already, 3 when the
//                               mutex cannot be made.
//   VelaServer.exe -stopui -q   makes the running instance of this system
//                               root end (a stop request) and waits for its
//                               end.
//                               Exit 0 once it has ended, 1 when none runs,
//                               2 when it did not end in time.
//
// A stop is a stop request to the running instance: SIGTERM (or SIGINT,
// SIGHUP) on POSIX, which is what the stop command and the service manager's
// stop control send; on Windows the service manager's stop control, Ctrl+C or
// Ctrl+Break, or the stop command's request (RequestProgramStop). Started as
// a service (PORTAVO_SERVICE_NAME set; on Windows started by the service
// control manager) it reports start pending with
// advancing checkpoints, running, stop pending with advancing checkpoints
// and stopped.
//
// The running instance records itself in run/VelaServer.pid below the system
// root (its process id and start time), which is how the stop command finds
// it without ever signalling another system root's server or a process that
// took over a stale id.
//
// Its behaviour for tests and the demo comes from its environment (numbers
// in milliseconds; unset means the default). A Windows service gets the
// service manager's environment, not its starter's: there these knobs reach
// a plain process only.
#pragma once

#include <string_view>

namespace portavo::server {

// Time spent in start pending before the server runs (default 0).
inline constexpr std::string_view kStartDelayVariable = "VELASERVER_START_DELAY_MS";
// Time spent in stop pending before the server ends (default 0).
inline constexpr std::string_view kStopDelayVariable = "VELASERVER_STOP_DELAY_MS";
// How often the checkpoint advances while pending (default 100).
inline constexpr std::string_view kCheckpointIntervalVariable = "VELASERVER_CHECKPOINT_MS";
// The wait hint reported with pending states (default 2000; 0 is allowed).
inline constexpr std::string_view kWaitHintVariable = "VELASERVER_WAIT_HINT_MS";
// "start": stays in start pending for ever, never taking the mutex;
// "stop": ignores stop requests without any answer. The process then ends
// only by SIGKILL.
inline constexpr std::string_view kHangVariable = "VELASERVER_HANG";
// "1": answers a stop request by reporting running again, and runs on.
inline constexpr std::string_view kRefuseStopVariable = "VELASERVER_REFUSE_STOP";
// How long "-stopui -q" waits for the instance to end (default 60000).
inline constexpr std::string_view kStopTimeoutVariable = "VELASERVER_STOP_TIMEOUT_MS";

// The instance record, below the system root.
inline constexpr std::string_view kInstanceRecord = "run/VelaServer.pid";

// Exit codes.
inline constexpr int kServerExitOk = 0;
inline constexpr int kServerExitAlreadyRunning = 1;  // also: no instance to stop
inline constexpr int kServerExitNotEnded = 2;
inline constexpr int kServerExitFailed = 3;
inline constexpr int kServerExitUsage = 4;

}  // namespace portavo::server
