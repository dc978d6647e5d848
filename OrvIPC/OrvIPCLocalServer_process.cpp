// SPDX-License-Identifier: MIT
// OrvIPCLocalServer: the companion process.
#include "OrvIPCLocalServer.h"
#include "OrvIPCLocalServer_p.h"

#include "OrvIPCLocalRead.h"
#include "OrvIPCLogging.h"
#include "OrvIPCShutdown.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QScopedValueRollback>
#include <QtCore/QThread>

#include <memory>

namespace {

bool runs(const QProcess *process)
{
    return process && process->state() != QProcess::NotRunning;
}

} // namespace

// One end of one companion, as the host is told of it.
struct OrvIPCLocalServerPrivate::CompanionReport
{
    quint64 launch = 0;          // which start of the companion it was
    bool crashed = false;        // crashed() first
    bool finished = false;       // then companionFinished()
    int exitCode = 0;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
};

void OrvIPCLocalServer::startProcess(const QString &program, const QStringList &arguments,
                                     QIODevice::OpenMode mode)
{
    if (d->m_restarting || runs(d->m_process))
        return;
    d->m_program = program;
    d->m_arguments = arguments;
    startProcess(mode);
}

void OrvIPCLocalServer::startProcess(QIODevice::OpenMode mode)
{
    if (d->m_restarting || runs(d->m_process))
        return;
    if (!d->m_process) {
        d->m_process = new QProcess(this);
        connect(d->m_process, &QProcess::errorOccurred, this, &OrvIPCLocalServer::onErrorOccurred);
        connect(d->m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                this, &OrvIPCLocalServer::onProcessFinished);
    }
    d->m_processMode = mode;
    d->launchProcess();
}

void OrvIPCLocalServer::restartProcess()
{
    // From a slot told of a companion that has been replaced since, the new one stays.
    if (d->m_restarting || d->reportingReplacedCompanion())
        return;
    if (!d->m_process) {
        startProcess(d->m_processMode);
        return;
    }
    if (runs(d->m_process)) {
        QScopedValueRollback<bool> restarting(d->m_restarting, true);
        d->m_ownKill = true;   // its end is no crash of the companion's
        d->m_process->kill();
        // a killed process ends at once: it is given that time even with no budget left
        const int left = remainingMsecs(shutdownDeadline(d->m_shutdownTimeout));
        d->m_process->waitForFinished(left < 0 ? -1 : qMax(left, kKillWaitFloorMsecs));
        if (runs(d->m_process)) {
            qCWarning(lcOrvIPCServer) << "companion" << d->m_program << "did not end when killed; not restarted";
            return;
        }
    }
    d->launchProcess();
}

void OrvIPCLocalServerPrivate::launchProcess()
{
    ++m_launches;
    m_ownKill = false;
    m_openReport.reset();
    // Forwarded by default: captured output that nobody reads is lost, and grows
    // this process's memory for as long as the companion writes.
    m_process->setProcessChannelMode(m_channelMode);
    // the program and its arguments go to the system as they are, never through a shell
    m_process->start(m_program, m_arguments, m_processMode);
    m_process->waitForStarted(30000);
}

void OrvIPCLocalServerPrivate::queueReport(OrvIPCLocalServer *q, const std::shared_ptr<CompanionReport> &report)
{
    // QProcess reports a death from inside its own handling of it, where a restart
    // blocks (Qt 5) or is answered with the new process's exit status (Qt 6), and a
    // deleted server takes the process object with it. So the host hears of it later;
    // a report still queued goes with the server, or with it to another thread.
    QMetaObject::invokeMethod(q, [q, report] {
        OrvIPCLocalServerPrivate *d = q->d.get();
        if (d->m_openReport == report)
            d->m_openReport.reset();
        deliverReport(q, *report, d->m_reportedLaunch);
    }, Qt::QueuedConnection);
}

void OrvIPCLocalServerPrivate::deliverReport(OrvIPCLocalServer *q, CompanionReport report, quint64 outer)
{
    // Every slot may delete the server, or move it to another thread: then what is left
    // to tell is told there, and this thread touches it no more.
    const QPointer<OrvIPCLocalServer> alive(q);
    QThread *const thread = q->thread();
    const auto handOn = [q, &report, outer] {
        QMetaObject::invokeMethod(q, [q, report, outer] { deliverReport(q, report, outer); },
                                  Qt::QueuedConnection);
    };
    q->d->m_reportedLaunch = report.launch;
    if (report.crashed) {
        report.crashed = false;
        q->d->m_channel->abortPosts();
        Q_EMIT q->crashed();
        if (!alive)
            return;
        if (q->thread() != thread) {
            handOn();
            return;
        }
    }
    if (report.finished) {
        report.finished = false;
        Q_EMIT q->companionFinished(report.exitCode, report.exitStatus);
        if (!alive)
            return;
        if (q->thread() != thread) {
            handOn();
            return;
        }
    }
    q->d->m_reportedLaunch = outer;
}

bool OrvIPCLocalServerPrivate::reportingReplacedCompanion() const
{
    return m_reportedLaunch != 0 && m_reportedLaunch != m_launches;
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
    qCDebug(lcOrvIPCServer) << "companion" << d->m_program << "failed:" << error;
    auto report = std::make_shared<OrvIPCLocalServerPrivate::CompanionReport>();
    report->launch = d->m_launches;
    // restartProcess()'s own kill is told by companionFinished() alone
    report->crashed = !(error == QProcess::Crashed && d->m_ownKill);
    if (error == QProcess::Crashed)
        d->m_openReport = report;   // finished() follows at once, with the exit code
    d->queueReport(this, report);
}

void OrvIPCLocalServer::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qCDebug(lcOrvIPCServer) << "companion" << d->m_program << "ended:" << exitCode << exitStatus;
    std::shared_ptr<OrvIPCLocalServerPrivate::CompanionReport> report = std::move(d->m_openReport);
    d->m_openReport.reset();
    const bool queued = bool(report);
    if (!queued) {
        report = std::make_shared<OrvIPCLocalServerPrivate::CompanionReport>();
        report->launch = d->m_launches;
    }
    report->finished = true;
    report->exitCode = exitCode;
    report->exitStatus = exitStatus;
    if (!queued)
        d->queueReport(this, report);
}
