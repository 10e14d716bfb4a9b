/*
 * Runs a sandbox server for the form's account and points the form's two mail clients at it;
 * destruction stops the server.
 */
#include "app/qmSampleSandbox.h"

#include "app/qmMainForm.h"

using namespace qm;

TqmSampleSandbox::~TqmSampleSandbox() {
    Stop();
}

void TqmSampleSandbox::Start(TForm1& AForm, int64_t ABitsPerSec) {
    FServer.SetUserName(AForm.edtUser->text().toStdString());
    FServer.SetPassword(AForm.edtPassword->text().toStdString());
    FServer.SetBitsPerSec(ABitsPerSec);
    FServer.OnLog = OnLog;
    FServer.Start();
    // The ports are read only after the server has started.
    AForm.qmSMTP1.SetPort(FServer.SmtpPort());
    AForm.qmPOP31.SetPort(FServer.Pop3Port());
}

void TqmSampleSandbox::Stop() {
    FServer.Stop();
}
