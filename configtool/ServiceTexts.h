// The texts of the administrator check and of the web service restart, given once: the desktop
// program's string table holds them under their resource numbers (resource.h), and ostractl,
// which has no string table, prints the same texts.
#pragma once

#include "platform/base/WinTypes.h"

inline constexpr char kTextAdminRequired[] =
    "Administrator privileges are required to run this utility.";
inline constexpr char kTextStopFailed[] = "Stopping the World Wide Web Publishing service failed.";
inline constexpr char kTextStartFailed[] = "Starting the World Wide Web Publishing service failed.";
inline constexpr char kTextRestartFailed[] =
    "Restarting the World Wide Web Publishing service failed.";
inline constexpr char kTextRestartDone[] =
    "Restarting the World Wide Web Publishing service was successfull.";

// What failed on which unit ("%s" the unit, then the reason).
inline constexpr char kTextNotOpened[] = "%s could not be opened: %s";
inline constexpr char kTextNotStopped[] = "%s could not be stopped: %s";
inline constexpr char kTextNotStarted[] = "%s could not be started: %s";
inline constexpr char kTextStopTimedOut[] =
    "%s did not stop within %s seconds, so it was not started again. Once it has stopped, start "
    "it with: systemctl start %s";

// Why.
inline constexpr char kTextReasonNoSystemd[] =
    "no systemd answers on this machine. Restart the web server another way, for example with: "
    "apache2ctl graceful (Apache) or nginx -s reload (nginx)";
inline constexpr char kTextReasonAccessDenied[] = "the service manager denied access.";
inline constexpr char kTextReasonNoSuchUnit[] = "systemd has no such unit loaded or installed.";
inline constexpr char kTextReasonNotStopped[] =
    "it is not stopped (it is paused, or still starting or stopping).";
inline constexpr char kTextReasonNoAnswer[] = "the service manager did not answer in time.";
inline constexpr char kTextReasonMasked[] = "the unit is masked.";
inline constexpr char kTextReasonOther[] = "error %lu.";

// The text of string `id` among those above; null for any other.
const char* ServiceText(UINT id);
