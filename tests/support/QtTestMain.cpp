// main() of the tests that use real Qt widgets: no display (offscreen), one application object
// for the whole run, and no message box ever shown: a box nobody answers fails the test.
#include "platform/dialogs/MessageBox.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    SetMessageBoxAnswerer(
        [](const MESSAGEBOX_REQUEST& request)
        {
            ADD_FAILURE() << "unexpected message box: " << request.text.GetString();
            return IDCANCEL;
        });
    return RUN_ALL_TESTS();
}
