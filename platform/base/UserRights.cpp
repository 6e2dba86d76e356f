/*
 * Tests the effective user id, so a set-user-ID root program also counts.
 */
#include "platform/base/UserRights.h"

#include <unistd.h>

BOOL IsUserAnAdmin() { return geteuid() == 0 ? TRUE : FALSE; }
