// SPDX-License-Identifier: MIT
#ifndef ORVIPC_PEERPROCESS_H
#define ORVIPC_PEERPROCESS_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>
#include <QtTest/QTest>

#if defined(Q_OS_UNIX)
#  include <cerrno>
#  include <csignal>
#endif

// A second process driven by a test: commands go to its stdin one per line, and each
// line it prints on stdout is a JSON object with an "ev" member. Waits are bounded.
class PeerProcess
{
public:
    PeerProcess(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(environment);
        m_process.start();
    }
    ~PeerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    QProcess &process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }

    void command(const QString &line) { m_process.write(line.toUtf8() + '\n'); }

    // QProcess::waitForFinished() is false for a process that has already ended
    bool waitForExit(int msecs = 10000)
    {
        return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(msecs);
    }

    // The next event named ev (each call moves past the one it returns). With
    // runEventLoop false only this process is waited on, no event of ours is handled.
    bool waitFor(const QString &ev, QJsonObject *event = nullptr, int msecs = 15000,
                 bool runEventLoop = true)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            collect();
            const int from = m_cursor.value(ev, 0);
            for (int i = from; i < m_events.size(); ++i) {
                if (m_events.at(i).value(QStringLiteral("ev")).toString() == ev) {
                    m_cursor.insert(ev, i + 1);
                    if (event)
                        *event = m_events.at(i);
                    return true;
                }
            }
            const qint64 left = msecs - timer.elapsed();
            if (left <= 0 || (m_process.state() == QProcess::NotRunning && !m_process.bytesAvailable()))
                return false;
            if (runEventLoop)
                QTest::qWait(5);
            else
                m_process.waitForReadyRead(int(qMin<qint64>(left, 100)));
        }
    }

    QString detailOf(const QString &ev)
    {
        QJsonObject event;
        return waitFor(ev, &event) ? event.value(QStringLiteral("detail")).toString() : QString();
    }

    int count(const QString &ev)
    {
        collect();
        int n = 0;
        for (const QJsonObject &e : qAsConst(m_events))
            n += e.value(QStringLiteral("ev")).toString() == ev;
        return n;
    }

    // everything it printed, for failure messages
    QByteArray transcript()
    {
        return standardOutput() + "\n--- stderr ---\n" + standardError();
    }
    // every complete line it printed on stdout so far
    QByteArray standardOutput()
    {
        collect();
        return m_all;
    }
    // all it printed on stderr so far
    QByteArray standardError()
    {
        m_err += m_process.readAllStandardError();
        return m_err;
    }

private:
    void collect()
    {
        m_buffer += m_process.readAllStandardOutput();
        int nl;
        while ((nl = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(nl);
            m_buffer.remove(0, nl + 1);
            m_all += line + '\n';
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (!event.isEmpty())
                m_events.append(event);
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QByteArray m_all;
    QByteArray m_err;
    QList<QJsonObject> m_events;
    QHash<QString, int> m_cursor;
};

// Whether the process with this pid has ended (and been reaped).
inline bool processGone(qint64 pid)
{
#if defined(Q_OS_UNIX)
    return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH;
#else
    Q_UNUSED(pid)
    return true;
#endif
}

#endif // ORVIPC_PEERPROCESS_H
