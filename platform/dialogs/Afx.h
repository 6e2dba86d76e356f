// The whole dialog layer.
#pragma once

#include "platform/dialogs/AfxTypes.h"
#include "platform/dialogs/CDialog.h"
#include "platform/dialogs/CException.h"
#include "platform/dialogs/CPropertySheet.h"
#include "platform/dialogs/CWinApp.h"
#include "platform/dialogs/CWnd.h"
#include "platform/dialogs/DialogResources.h"
#include "platform/dialogs/MessageBox.h"
