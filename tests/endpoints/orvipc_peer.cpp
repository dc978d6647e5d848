// SPDX-License-Identifier: MIT
// The second process of the endpoint tests. It plays a client or a server endpoint,
// reports what happens as one JSON object per line on stdout, and takes commands, one
// per line, on stdin:
//   send <type> <content>   burst <n>   post <content> <msecs>   flush   disconnect
//   answer <id> <content>   (send a message with that id: an answer to a post)
//   leave <n> [how]         (send n messages, hang up and quit at once; how is
//                            disconnect (the default), close or abort)
//   echo                    (answer every message with a copy: same id, "echo:" + content)
//   expect <n>              (report "burst" once n messages "0".."n-1" arrived in order)
//   digest <n> [leave]      (report "digest", the SHA-1 of the next n contents of type
//                            "digest", each followed by a newline, once they arrived;
//                            with leave, then destroy the endpoint as leave-after does)
//   answer-after <n>        (the next "question" is answered after n messages "note" 0..n-1)
//   stop                    (server: stopServer)    quit (leave the event loop)
//   listen                  (standby server: startServer now)
//   spawn <pidfile>         (server: start this program as its companion, in companion mode)
//   churn <n> <marker>      (server: n times start and destroy a server under the name; while
//                           one serves, it holds the file marker, which must not exist yet)
//   limit <bytes>           (setMaxFrameSize)
//   delete-in received|crashed
//                           delete the endpoint from its next received() or crashed()
//                           slot and report "deleted"
//   bulk <n> <chars> [thread]
//                           send n messages "<i>:" padded with x to chars characters
//                           (from a second thread, joined), report
//                           waitForBytesWritten(-1) as "bulked", then _exit(0) at once:
//                           only what reached the system arrives
//   leave-after <n>         as expect, and once all n arrived, destroy the endpoint and
//                           report "deleted" (a server so hangs up on its client)
//   exhaust                 lower the soft limit of descriptors and open them all; report
//                           "exhausted" with how many it took
//   replenish               close them and restore the limit; report "replenished"
//   verify-mixed <n> <msecs>
//                           check messages "mixed" against mixedContent(0..n-1) in order;
//                           report "mixed" with how many matched once n arrived; before
//                           and after each large one, block the event loop msecs (reads
//                           in bursts)
//   stall-next <msecs>      block the event loop msecs in the next received() slot
// Modes:
//   client <name>           server <name>
//   standby <name>          a server that listens on the command `listen`
//   raw <name> <hex>        connect with a plain socket, write the bytes, wait
//   companion <pidfile>     write our pid to pidfile, then idle until killed
//   chatty <n> <code>       print n lines on stdout and on stderr, exit with code
//   stuck client|server <name>
//                           connect as a client, or listen, then block without an
//                           event loop: reads nothing, answers nothing
//   host <channels> <program> <args...>
//                           a server whose companion is program: report its end,
//                           then quit; channels: forwarded, separate or merged
//   worker <name> <reportfile>
//                           a client that counts the messages it receives; on one of
//                           type "quit" or on crashed() it writes "<count> quit|crashed"
//                           to reportfile and quits ("0 unconnected" if it cannot connect)
//   crash-once <pidfile>    as companion, but the run that creates pidfile aborts
//                           (SIGABRT) soon after writing it
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "Digest.h"
#include "MixedSizes.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalSocket>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void report(QJsonObject event)
{
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void report(const char *event, const QString &detail = QString())
{
    QJsonObject o{{QStringLiteral("ev"), QLatin1String(event)}};
    if (!detail.isNull())
        o.insert(QStringLiteral("detail"), detail);
    report(o);
}

// What `exhaust` holds: every descriptor the process may still open, under a low limit.
struct Exhaustion
{
    std::vector<int> held;
    rlimit saved = {};
    bool lowered = false;
};

Exhaustion &exhaustion()
{
    static Exhaustion e;
    return e;
}

// The commands a client and a server share; `post` and `send` are the endpoint's.
struct Driver
{
    std::function<void(const OrvIPCData &)> send;
    std::function<QString(const OrvIPCData &, int)> post;
    std::function<void()> flush;
    std::function<void()> disconnect;
    std::function<void(const QString &)> hangUp;   // disconnect, close or abort
    std::function<void()> stop;
    std::function<void()> listen;
    std::function<void(const QString &)> spawn;
    std::function<void(int, const QString &)> churn;
    std::function<void(qint64)> setLimit;
    std::function<void()> destroy;   // deletes the endpoint
    QString deleteIn;                // the slot that deletes it: received or crashed
    std::function<bool()> writeAll;   // waitForBytesWritten(-1)
    bool echo = false;
    int answerAfter = -1;
    bool leaveAfterBurst = false;
    int expected = -1;
    int inOrder = 0;
    int digestLeft = -1;
    bool leaveAfterDigest = false;
    QCryptographicHash digest{QCryptographicHash::Sha1};
    int mixedExpected = -1;
    int mixedArrived = 0;
    int mixedMatched = 0;
    int mixedPauseMsecs = 0;
    int stallNextMsecs = 0;

    // nothing is read from the socket meanwhile: the sender's side fills up
    void stallIfAsked()
    {
        if (stallNextMsecs > 0)
            ::usleep(useconds_t(std::exchange(stallNextMsecs, 0)) * 1000);
    }

    void onReceived(const OrvIPCData &m)
    {
        stallIfAsked();
        if (m.type == QLatin1String("digest")) {
            onDigestPart(m);
            return;
        }
        if (mixedExpected >= 0 && m.type == QLatin1String("mixed")) {
            onMixedPart(m);
            return;
        }
        report(QJsonObject{{QStringLiteral("ev"), QStringLiteral("received")},
                           {QStringLiteral("type"), m.type},
                           {QStringLiteral("id"), QString::fromLatin1(m.id)},
                           {QStringLiteral("content"), m.content}});
        if (answerAfter >= 0 && m.type == QLatin1String("question")) {
            for (int i = 0; i < answerAfter; ++i)
                send(OrvIPCData(QStringLiteral("note"), QString::number(i)));
            answerAfter = -1;
            OrvIPCData answer(m);
            answer.content = QStringLiteral("finished");
            send(answer);
        }
        if (echo) {
            OrvIPCData answer(m);
            answer.content = QStringLiteral("echo:") + m.content;
            send(answer);
        }
        if (deleteIn == QLatin1String("received")) {
            deleteIn.clear();
            destroy();
            report("deleted", m.content);   // what the slot was given outlives its endpoint
        }
    }
    void onCrashed()
    {
        report("crashed");
        if (deleteIn == QLatin1String("crashed")) {
            deleteIn.clear();
            destroy();
            report("deleted");
        }
    }
    // messages of type "digest" are hashed, content after content, and not reported
    // one by one: large contents stay out of the transcript
    void onDigestPart(const OrvIPCData &m)
    {
        addToDigest(digest, m.content);
        if (digestLeft > 0 && --digestLeft == 0) {
            report("digest", QString::fromLatin1(digest.result().toHex()));
            if (leaveAfterDigest) {
                leaveAfterDigest = false;
                destroy();
                report("deleted");
            }
        }
    }
    void onMixedPart(const OrvIPCData &m)
    {
        if (m.content == mixedContent(mixedArrived))
            ++mixedMatched;
        if (++mixedArrived == mixedExpected)
            report("mixed", QString::number(mixedMatched));
        // before a large one and after it: it cannot go in one write, and what follows
        // it meets a full buffer
        if (mixedIsLarge(mixedArrived) || mixedIsLarge(mixedArrived - 1))
            ::usleep(useconds_t(mixedPauseMsecs) * 1000);
    }
    // quiet variant for bursts: only the summary is reported
    void onBurstPart(const OrvIPCData &m)
    {
        stallIfAsked();
        if (m.content == QString::number(inOrder))
            ++inOrder;
        else
            inOrder = -1000000;   // out of order or duplicated: never reaches expected
        if (inOrder == expected)
            report("burst", QString::number(inOrder));
        if (inOrder == expected && leaveAfterBurst) {
            leaveAfterBurst = false;
            destroy();
            report("deleted");
        }
    }

    void command(const QString &line)
    {
        const QString verb = line.section(QLatin1Char(' '), 0, 0);
        if (verb == QLatin1String("send")) {
            OrvIPCData m(line.section(QLatin1Char(' '), 1, 1), line.section(QLatin1Char(' '), 2));
            send(m);
            report(QJsonObject{{QStringLiteral("ev"), QStringLiteral("sent")},
                               {QStringLiteral("id"), QString::fromLatin1(m.id)}});
        } else if (verb == QLatin1String("answer")) {
            OrvIPCData m(QStringLiteral("answer"), line.section(QLatin1Char(' '), 2));
            m.id = line.section(QLatin1Char(' '), 1, 1).toLatin1();
            send(m);
            report("answered");
        } else if (verb == QLatin1String("burst")) {
            const int n = line.section(QLatin1Char(' '), 1, 1).toInt();
            for (int i = 0; i < n; ++i)
                send(OrvIPCData(QStringLiteral("burst"), QString::number(i)));
            report("queued", QString::number(n));
        } else if (verb == QLatin1String("post")) {
            const QString answer = post(OrvIPCData(QStringLiteral("question"), line.section(QLatin1Char(' '), 1, 1)),
                                        line.section(QLatin1Char(' '), 2, 2).toInt());
            report("answer", answer);
        } else if (verb == QLatin1String("flush")) {
            flush();
        } else if (verb == QLatin1String("disconnect")) {
            disconnect();
        } else if (verb == QLatin1String("leave")) {
            // send, hang up and go, with no event loop turn in between
            const int n = line.section(QLatin1Char(' '), 1, 1).toInt();
            for (int i = 0; i < n; ++i)
                send(OrvIPCData(QStringLiteral("t"), QString::number(i)));
            const QString how = line.section(QLatin1Char(' '), 2, 2);
            if (how.isEmpty())
                disconnect();
            else
                hangUp(how);
            QCoreApplication::quit();
        } else if (verb == QLatin1String("answer-after")) {
            answerAfter = line.section(QLatin1Char(' '), 1, 1).toInt();
            report("armed");
        } else if (verb == QLatin1String("echo")) {
            echo = true;
            report("echoing");
        } else if (verb == QLatin1String("expect")) {
            expected = line.section(QLatin1Char(' '), 1, 1).toInt();
            inOrder = 0;
            report("expecting");
        } else if (verb == QLatin1String("digest")) {
            // the digest of the next n "digest" messages
            digestLeft = line.section(QLatin1Char(' '), 1, 1).toInt();
            leaveAfterDigest = line.section(QLatin1Char(' '), 2, 2) == QLatin1String("leave");
            digest.reset();
            report("digesting");
        } else if (verb == QLatin1String("limit")) {
            setLimit(line.section(QLatin1Char(' '), 1, 1).toLongLong());
            report("limited");
        } else if (verb == QLatin1String("stop")) {
            stop();
        } else if (verb == QLatin1String("listen")) {
            listen();
        } else if (verb == QLatin1String("spawn")) {
            spawn(line.section(QLatin1Char(' '), 1));
        } else if (verb == QLatin1String("churn")) {
            churn(line.section(QLatin1Char(' '), 1, 1).toInt(), line.section(QLatin1Char(' '), 2));
        } else if (verb == QLatin1String("delete-in")) {
            deleteIn = line.section(QLatin1Char(' '), 1, 1);
            report("armed");
        } else if (verb == QLatin1String("bulk")) {
            const int n = line.section(QLatin1Char(' '), 1, 1).toInt();
            const int chars = line.section(QLatin1Char(' '), 2, 2).toInt();
            const auto sendAll = [this, n, chars] {
                for (int i = 0; i < n; ++i) {
                    QString content = QString::number(i) + QLatin1Char(':');
                    content.append(QString(qMax(0, chars - content.size()), QLatin1Char('x')));
                    send(OrvIPCData(QStringLiteral("bulk"), content));
                }
            };
            if (line.section(QLatin1Char(' '), 3, 3) == QLatin1String("thread"))
                std::thread(sendAll).join();
            else
                sendAll();
            report("bulked", writeAll() ? QStringLiteral("1") : QStringLiteral("0"));
            ::_exit(0);   // no destructor, no event loop: nothing more is written
        } else if (verb == QLatin1String("leave-after")) {
            expected = line.section(QLatin1Char(' '), 1, 1).toInt();
            inOrder = 0;
            leaveAfterBurst = true;
            report("expecting");
        } else if (verb == QLatin1String("verify-mixed")) {
            mixedExpected = line.section(QLatin1Char(' '), 1, 1).toInt();
            mixedPauseMsecs = line.section(QLatin1Char(' '), 2, 2).toInt();
            mixedArrived = 0;
            mixedMatched = 0;
            report("verifying");
        } else if (verb == QLatin1String("stall-next")) {
            stallNextMsecs = line.section(QLatin1Char(' '), 1, 1).toInt();
            report("stalling");
        } else if (verb == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else if (verb == QLatin1String("exhaust")) {
            Exhaustion &e = exhaustion();
            ::getrlimit(RLIMIT_NOFILE, &e.saved);
            rlimit low = e.saved;
            low.rlim_cur = std::min<rlim_t>(e.saved.rlim_cur, 256);
            e.lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
            int fd;
            while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
                e.held.push_back(fd);
            report(QJsonObject{{QStringLiteral("ev"), QStringLiteral("exhausted")},
                               {QStringLiteral("detail"), QString::number(e.held.size())},
                               {QStringLiteral("emfile"), errno == EMFILE}});
        } else if (verb == QLatin1String("replenish")) {
            Exhaustion &e = exhaustion();
            for (int fd : e.held)
                ::close(fd);
            e.held.clear();
            if (e.lowered)
                ::setrlimit(RLIMIT_NOFILE, &e.saved);
            e.lowered = false;
            report("replenished");
        }
    }
};

// stdin is watched on the main thread: commands then need no hand-over between threads
// (one through Qt's event queue would be invisible to ThreadSanitizer), and no thread
// sits in a read that exit() would have to wait for.
void readCommands(Driver *driver)
{
    auto *notifier = new QSocketNotifier(0, QSocketNotifier::Read, qApp);
    auto pending = std::make_shared<QByteArray>();   // lives as long as the connection
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [driver, notifier, pending] {
        char chunk[4096];
        ssize_t n;
        do {
            n = ::read(0, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            notifier->setEnabled(false);   // end of input
            return;
        }
        pending->append(chunk, int(n));
        int nl;
        while ((nl = pending->indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending->left(nl));
            pending->remove(0, nl + 1);
            driver->command(command);
        }
    });
}

int runClient(const QString &name)
{
    Driver driver;
    auto client = std::make_unique<OrvIPCLocalClient>(name);
    OrvIPCLocalClient *c = client.get();
    QObject::connect(c, &OrvIPCLocalClient::received, c, [&driver](const OrvIPCData &m) {
        if (driver.expected >= 0 && m.type == QLatin1String("burst"))
            driver.onBurstPart(m);
        else
            driver.onReceived(m);
    });
    QObject::connect(c, &OrvIPCLocalClient::crashed, c, [&driver] { driver.onCrashed(); });
    QObject::connect(c, QOverload<QLocalSocket::LocalSocketError>::of(&OrvIPCLocalClient::error), c,
                     [](QLocalSocket::LocalSocketError e) { report("error", QString::number(int(e))); });
    driver.send = [c](const OrvIPCData &m) { c->send(m); };
    driver.post = [c](const OrvIPCData &m, int ms) { return ms < 0 ? c->post(m) : c->post(m, ms); };
    driver.flush = [c] { report("flushed", c->waitForBytesWritten(30000) ? QStringLiteral("1") : QStringLiteral("0")); };
    driver.disconnect = [c] { c->disconnectFromServer(); };
    driver.hangUp = [c](const QString &how) {
        if (how == QLatin1String("close"))
            c->close();
        else if (how == QLatin1String("abort"))
            c->abort();
        else
            c->disconnectFromServer();
    };
    driver.stop = [] {};
    driver.listen = [] {};
    driver.spawn = [](const QString &) {};
    driver.churn = [](int, const QString &) {};
    driver.setLimit = [c](qint64 bytes) { c->setMaxFrameSize(bytes); };
    driver.destroy = [&client] {
        client->setShutdownTimeout(500);   // the other side never hangs up by itself
        client.reset();
    };
    driver.writeAll = [c] { return c->waitForBytesWritten(-1); };
    report("state", c->state() == QLocalSocket::ConnectedState ? QStringLiteral("connected")
                                                                  : QStringLiteral("unconnected"));
    readCommands(&driver);
    const int rc = QCoreApplication::exec();
    client.reset();   // the destructor's own waits happen here
    report("destroyed");
    return rc;
}

int runServer(const QString &name, bool listenAtOnce)
{
    Driver driver;
    // destroyed after the event loop has ended, at the end of this function, unless a
    // slot deletes it before
    auto owner = std::make_unique<OrvIPCLocalServer>();
    OrvIPCLocalServer &server = *owner;
    QObject::connect(&server, &OrvIPCLocalServer::received, &server, [&driver](const OrvIPCData &m) {
        if (driver.expected >= 0 && m.type == QLatin1String("burst"))
            driver.onBurstPart(m);
        else
            driver.onReceived(m);
    });
    QObject::connect(&server, &OrvIPCLocalServer::crashed, &server, [&driver] { driver.onCrashed(); });
    QObject::connect(&server, &OrvIPCLocalServer::signalsNewConnection, &server,
                     [] { report("connection"); });
    driver.send = [&server](const OrvIPCData &m) { server.send(m); };
    driver.post = [&server](const OrvIPCData &m, int ms) { return ms < 0 ? server.post(m) : server.post(m, ms); };
    driver.flush = [] {};
    driver.disconnect = [] {};
    driver.hangUp = [](const QString &) {};
    driver.stop = [&server] { server.stopServer(); report("stopped"); };
    driver.writeAll = [&server] { return server.waitForBytesWritten(-1); };
    driver.destroy = [&owner] { owner.reset(); };
    driver.setLimit = [&server](qint64 bytes) { server.setMaxFrameSize(bytes); };
    driver.listen = [&server, &name] {
        server.startServer(name);
        report(QJsonObject{{QStringLiteral("ev"), QStringLiteral("listening")},
                           {QStringLiteral("detail"), server.isListening() ? QStringLiteral("1") : QStringLiteral("0")},
                           {QStringLiteral("error"), int(server.serverError())}});
    };
    driver.spawn = [&server](const QString &pidFile) {
        server.startProcess(QCoreApplication::applicationFilePath(), {QStringLiteral("companion"), pidFile});
        report("spawned");
    };
    driver.churn = [&name](int n, const QString &marker) {
        const QByteArray path = QFile::encodeName(marker);
        int served = 0;
        int twice = 0;
        for (int i = 0; i < n; ++i) {
            OrvIPCLocalServer other;
            other.startServer(name);
            if (!other.isListening())
                continue;
            ++served;
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                ++twice;   // another process serves the name at the same time
                continue;
            }
            ::close(fd);
            ::usleep(100);   // long enough for the others to try meanwhile
            ::unlink(path.constData());
        }
        report(QJsonObject{{QStringLiteral("ev"), QStringLiteral("churned")},
                           {QStringLiteral("served"), served},
                           {QStringLiteral("twice"), twice}});
    };
    if (listenAtOnce)
        driver.listen();
    else
        report("standby");
    readCommands(&driver);
    return QCoreApplication::exec();
}

int runRaw(const QString &name, const QByteArray &hex)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(5000))
        return 3;
    socket.write(QByteArray::fromHex(hex));
    socket.waitForBytesWritten(5000);
    report("written");
    return QCoreApplication::exec();   // until killed
}

int runCompanion(const QString &pidFile)
{
    QFile file(pidFile);
    if (!file.open(QIODevice::WriteOnly))
        return 3;
    file.write(QByteArray::number(QCoreApplication::applicationPid()));
    file.close();
    return QCoreApplication::exec();   // until killed
}

int runChatty(int lines, int code)
{
    for (int i = 0; i < lines; ++i) {
        std::fprintf(stdout, "chatty out %d\n", i);
        std::fprintf(stderr, "chatty err %d\n", i);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}

int runStuck(const QString &side, const QString &name)
{
    // a connection to a server that never accepts it still stands: the kernel holds it
    std::unique_ptr<OrvIPCLocalServer> server;
    std::unique_ptr<OrvIPCLocalClient> client;
    if (side == QLatin1String("server")) {
        server = std::make_unique<OrvIPCLocalServer>();
        server->startServer(name);
        report("listening", server->isListening() ? QStringLiteral("1") : QStringLiteral("0"));
    } else {
        client = std::make_unique<OrvIPCLocalClient>(name);
        report("state", client->state() == QLocalSocket::ConnectedState ? QStringLiteral("connected")
                                                                          : QStringLiteral("unconnected"));
    }
    for (;;)
        ::pause();   // until killed
}

int runHost(const QString &channels, const QString &program, const QStringList &arguments)
{
    OrvIPCLocalServer server;
    if (channels == QLatin1String("separate"))
        server.setProcessChannelMode(QProcess::SeparateChannels);
    else if (channels == QLatin1String("merged"))
        server.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&server, &OrvIPCLocalServer::companionFinished, &server,
                     [&server](int code, QProcess::ExitStatus status) {
        QProcess *companion = server.process();
        report(QJsonObject{{QStringLiteral("ev"), QStringLiteral("finished")},
                           {QStringLiteral("code"), code},
                           {QStringLiteral("normal"), status == QProcess::NormalExit},
                           {QStringLiteral("capturedOut"), int(companion->readAllStandardOutput().size())},
                           {QStringLiteral("capturedErr"), int(companion->readAllStandardError().size())}});
        QCoreApplication::quit();
    });
    server.startProcess(program, arguments);
    return QCoreApplication::exec();
}

int runWorker(const QString &name, const QString &reportFile)
{
    OrvIPCLocalClient client(name);
    int count = 0;
    bool finished = false;
    const auto finish = [&count, &finished, &reportFile](const char *why) {
        if (finished)
            return;   // the destructor may still see the end after a "quit"
        finished = true;
        QFile file(reportFile);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray::number(count) + ' ' + why);
        QCoreApplication::quit();
    };
    QObject::connect(&client, &OrvIPCLocalClient::received, &client, [&count, &finish](const OrvIPCData &m) {
        if (m.type == QLatin1String("quit"))
            finish("quit");
        else
            ++count;
    });
    QObject::connect(&client, &OrvIPCLocalClient::crashed, &client, [&finish] { finish("crashed"); });
    if (client.state() != QLocalSocket::ConnectedState)
        finish("unconnected");
    return QCoreApplication::exec();
}

int runCrashOnce(const QString &pidFile)
{
    const bool first = !QFile::exists(pidFile);
    QFile file(pidFile);
    if (!file.open(QIODevice::WriteOnly))
        return 3;
    file.write(QByteArray::number(QCoreApplication::applicationPid()));
    file.close();
    if (first) {
        QTimer::singleShot(100, [] {
            const rlimit noCore = {0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            std::abort();
        });
    }
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("client") && args.size() == 3)
        return runClient(args.at(2));
    if (mode == QLatin1String("server") && args.size() == 3)
        return runServer(args.at(2), true);
    if (mode == QLatin1String("standby") && args.size() == 3)
        return runServer(args.at(2), false);
    if (mode == QLatin1String("raw") && args.size() == 4)
        return runRaw(args.at(2), args.at(3).toLatin1());
    if (mode == QLatin1String("companion") && args.size() == 3)
        return runCompanion(args.at(2));
    if (mode == QLatin1String("chatty") && args.size() == 4)
        return runChatty(args.at(2).toInt(), args.at(3).toInt());
    if (mode == QLatin1String("stuck") && args.size() == 4)
        return runStuck(args.at(2), args.at(3));
    if (mode == QLatin1String("host") && args.size() >= 4)
        return runHost(args.at(2), args.at(3), args.mid(4));
    if (mode == QLatin1String("worker") && args.size() == 4)
        return runWorker(args.at(2), args.at(3));
    if (mode == QLatin1String("crash-once") && args.size() == 3)
        return runCrashOnce(args.at(2));
    std::fprintf(stderr, "usage: orvipc_peer client|server|standby <name> | stuck client|server <name> | raw <name> <hex> | companion <pidfile>"
                         " | chatty <n> <code> | host <channels> <program> <args...>\n");
    return 2;
}
