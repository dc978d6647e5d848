// SPDX-License-Identifier: MIT
// OrvIPCLocalServer: the companion process.
#include "OrvIPCLocalServer.h"

#include "OrvIPCLocalRead.h"
#include "OrvIPCLogging.h"
#include "OrvIPCShutdown.h"

#include <QtCore/QScopedValueRollback>

void OrvIPCLocalServer::startProcess(const QString &program, const QStringList &arguments,
                                     QIODevice::OpenMode mode)
{
    if (m_process)
        return;
    m_program = program;
    m_arguments = arguments;
    startProcess(mode);
}

void OrvIPCLocalServer::startProcess(QIODevice::OpenMode mode)
{
    if (m_process)
        return;
    m_process = new QProcess(this);
    connect(m_process, &QProcess::errorOccurred, this, &OrvIPCLocalServer::onErrorOccurred);
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            this, &OrvIPCLocalServer::onProcessFinished);
    m_processMode = mode;
    launchProcess();
}

void OrvIPCLocalServer::restartProcess()
{
    if (m_restarting)
        return;
    if (!m_process) {
        startProcess(m_processMode);
        return;
    }
    if (m_process->state() != QProcess::NotRunning) {
        QScopedValueRollback<bool> restarting(m_restarting, true);
        m_process->kill();
        m_process->waitForFinished(remainingMsecs(shutdownDeadline(m_shutdownTimeout)));
        if (m_process->state() != QProcess::NotRunning) {
            qCDebug(lcOrvIPCServer) << "companion" << m_program << "did not end; not restarted";
            return;
        }
    }
    launchProcess();
}

void OrvIPCLocalServer::launchProcess()
{
    // Forwarded by default: captured output that nobody reads is lost, and grows
    // this process's memory for as long as the companion writes.
    m_process->setProcessChannelMode(m_channelMode);
    // the program and its arguments go to the system as they are, never through a shell
    m_process->start(m_program, m_arguments, m_processMode);
    m_process->waitForStarted(30000);
}

void OrvIPCLocalServer::killProcess()
{
    if (m_process)
        m_process->kill();
}

QProcess *OrvIPCLocalServer::process() const
{
    return m_process;
}

void OrvIPCLocalServer::setProcessChannelMode(QProcess::ProcessChannelMode mode)
{
    m_channelMode = mode;
}

QProcess::ProcessChannelMode OrvIPCLocalServer::processChannelMode() const
{
    return m_channelMode;
}

void OrvIPCLocalServer::delkillProcess(bool kill)
{
    m_delkillProcess = kill;
}

const QString &OrvIPCLocalServer::program()
{
    return m_program;
}

void OrvIPCLocalServer::setProgram(const QString &program)
{
    m_program = program;
}

QStringList OrvIPCLocalServer::arguments() const
{
    return m_arguments;
}

void OrvIPCLocalServer::setArguments(const QStringList &arguments)
{
    m_arguments = arguments;
}

void OrvIPCLocalServer::onErrorOccurred(QProcess::ProcessError error)
{
    // failed to start, or crashed (a kill counts as a crash); not timeouts or I/O errors
    if (uint(error) > uint(QProcess::Crashed))
        return;
    if (m_restarting)
        return;   // our own kill on the way to a new companion
    m_channel->abortPosts();
    qCDebug(lcOrvIPCServer) << "companion" << m_program << "failed:" << error;
    Q_EMIT crashed();
}

void OrvIPCLocalServer::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qCDebug(lcOrvIPCServer) << "companion" << m_program << "ended:" << exitCode << exitStatus;
    Q_EMIT companionFinished(exitCode, exitStatus);
}
