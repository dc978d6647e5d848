// SPDX-License-Identifier: MIT
// OrvIPCLocalServer: the companion process.
#include "OrvIPCLocalServer.h"
#include "OrvIPCLocalServer_p.h"

#include "OrvIPCLocalRead.h"
#include "OrvIPCLogging.h"
#include "OrvIPCShutdown.h"

#include <QtCore/QScopedValueRollback>

void OrvIPCLocalServer::startProcess(const QString &program, const QStringList &arguments,
                                     QIODevice::OpenMode mode)
{
    if (d->m_process)
        return;
    d->m_program = program;
    d->m_arguments = arguments;
    startProcess(mode);
}

void OrvIPCLocalServer::startProcess(QIODevice::OpenMode mode)
{
    if (d->m_process)
        return;
    d->m_process = new QProcess(this);
    connect(d->m_process, &QProcess::errorOccurred, this, &OrvIPCLocalServer::onErrorOccurred);
    connect(d->m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            this, &OrvIPCLocalServer::onProcessFinished);
    d->m_processMode = mode;
    d->launchProcess();
}

void OrvIPCLocalServer::restartProcess()
{
    if (d->m_restarting)
        return;
    if (!d->m_process) {
        startProcess(d->m_processMode);
        return;
    }
    if (d->m_process->state() != QProcess::NotRunning) {
        QScopedValueRollback<bool> restarting(d->m_restarting, true);
        d->m_process->kill();
        d->m_process->waitForFinished(remainingMsecs(shutdownDeadline(d->m_shutdownTimeout)));
        if (d->m_process->state() != QProcess::NotRunning) {
            qCDebug(lcOrvIPCServer) << "companion" << d->m_program << "did not end; not restarted";
            return;
        }
    }
    d->launchProcess();
}

void OrvIPCLocalServerPrivate::launchProcess()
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
    if (d->m_process)
        d->m_process->kill();
}

QProcess *OrvIPCLocalServer::process() const
{
    return d->m_process;
}

void OrvIPCLocalServer::setProcessChannelMode(QProcess::ProcessChannelMode mode)
{
    d->m_channelMode = mode;
}

QProcess::ProcessChannelMode OrvIPCLocalServer::processChannelMode() const
{
    return d->m_channelMode;
}

void OrvIPCLocalServer::delkillProcess(bool kill)
{
    d->m_delkillProcess = kill;
}

const QString &OrvIPCLocalServer::program()
{
    return d->m_program;
}

void OrvIPCLocalServer::setProgram(const QString &program)
{
    d->m_program = program;
}

QStringList OrvIPCLocalServer::arguments() const
{
    return d->m_arguments;
}

void OrvIPCLocalServer::setArguments(const QStringList &arguments)
{
    d->m_arguments = arguments;
}

void OrvIPCLocalServer::onErrorOccurred(QProcess::ProcessError error)
{
    // failed to start, or crashed (a kill counts as a crash); not timeouts or I/O errors
    if (uint(error) > uint(QProcess::Crashed))
        return;
    if (d->m_restarting)
        return;   // our own kill on the way to a new companion
    d->m_channel->abortPosts();
    qCDebug(lcOrvIPCServer) << "companion" << d->m_program << "failed:" << error;
    Q_EMIT crashed();
}

void OrvIPCLocalServer::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qCDebug(lcOrvIPCServer) << "companion" << d->m_program << "ended:" << exitCode << exitStatus;
    Q_EMIT companionFinished(exitCode, exitStatus);
}
