#pragma once
// The sign-in service's control socket, which only root reaches (never the proxied one): one
// command line in, the answer out, then the service closes the connection.
//   "bans\n"           one line per active ban: "ADDRESS USER SECONDS" (USER "-" for a ban of
//                      the whole address; as the audit lines write it), then nothing
//   "unban ADDRESS\n"  "lifted N\n": the bans of that address (its own and its pairs') lifted
//   "metrics\n"        the counters in Prometheus's text format (promtool check metrics)
// Anything else: "error: ...\n".

namespace signin
{

inline constexpr char kDefaultControlSocket[] = "/run/ostra-signin/control.sock";
inline constexpr char kBansCommand[] = "bans";
inline constexpr char kUnbanCommand[] = "unban";
inline constexpr char kMetricsCommand[] = "metrics";

} // namespace signin
