// SPDX-License-Identifier: MIT
#include "Cli.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <cstdio>

#if defined(Q_OS_LINUX)
#  include <linux/sockios.h>
#  include <poll.h>
#  include <sys/epoll.h>
#  include <sys/ioctl.h>
#endif
#if defined(Q_OS_UNIX)
#  include <cerrno>
#  include <csignal>
#  include <fcntl.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace orvipc {

QString programName()
{
    // Qt takes it from argv[0] unless the application name is set
    return QCoreApplication::applicationName();
}

void printOut(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printErr(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// ---- Command -------------------------------------------------------------------------

Command::Command(const QString &name, const QString &usage, const QString &description)
    : m_name(name)
    , m_usage(usage)
    , m_help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit."))
{
    m_parser.setApplicationDescription(description);
    m_parser.addOption(m_help);
}

void Command::takesName()
{
    m_takesName = true;
    m_parser.addPositionalArgument(QStringLiteral("NAME"),
                                   QStringLiteral("The server's name: the name it listens under."));
}

int Command::parse(const QStringList &arguments)
{
    // the parser skips the first entry, the program
    QStringList argv = arguments;
    argv.prepend(programName() + QLatin1Char(' ') + m_name);
    if (!m_parser.parse(argv))
        return usageError(m_parser.errorText());
    if (m_parser.isSet(m_help)) {
        // QCommandLineParser's own usage line knows nothing of subcommands
        QString text = m_parser.helpText();
        const int firstLineEnd = text.indexOf(QLatin1Char('\n'));
        text = QStringLiteral("Usage: %1 %2\n").arg(programName(), m_usage) + text.mid(firstLineEnd);
        const QByteArray bytes = text.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
        return ExitOk;
    }
    const QStringList positional = m_parser.positionalArguments();
    const int expected = m_takesName ? 1 : 0;
    if (positional.size() < expected)
        return usageError(QStringLiteral("NAME is missing"));
    if (positional.size() > expected)
        return usageError(QStringLiteral("unexpected argument \"%1\"").arg(positional.at(expected)));
    if (m_takesName && positional.first().isEmpty())
        return usageError(QStringLiteral("NAME must not be empty"));
    return -1;
}

QString Command::name() const
{
    return m_parser.positionalArguments().value(0);
}

int Command::usageError(const QString &problem) const
{
    printErr(QStringLiteral("%1 %2: %3").arg(programName(), m_name, problem));
    printErr(QStringLiteral("Usage: %1 %2").arg(programName(), m_usage));
    return ExitUsage;
}

// ---- output --------------------------------------------------------------------------

namespace {

// A JSON string literal: QJsonDocument writes only arrays and objects, so one is
// written as a one-element array and unwrapped.
QByteArray jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{QJsonValue(text)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

QByteArray messageJson(const OrvIPCData &message)
{
    // built by hand rather than from a QJsonObject, which would sort the members
    return "{\"type\":" + jsonString(message.type)
         + ",\"id\":" + jsonString(QString::fromUtf8(message.id))
         + ",\"content\":" + jsonString(message.content) + '}';
}

QCommandLineOption maxFrameSizeOption()
{
    return QCommandLineOption(QStringLiteral("max-frame-size"),
                              QStringLiteral("Refuse a frame from the peer larger than BYTES (its\n"
                                             "length word) and end that connection; 0, the\n"
                                             "default, accepts any."),
                              QStringLiteral("BYTES"), QStringLiteral("0"));
}

bool maxFrameSizeValue(Command &command, const QCommandLineOption &option, qint64 *bytes)
{
    bool isNumber = false;
    *bytes = command.parser().value(option).toLongLong(&isNumber);
    if (isNumber && *bytes >= 0)
        return true;
    command.usageError(QStringLiteral("--max-frame-size takes a number of bytes (0 for no limit), not \"%1\"")
                           .arg(command.parser().value(option)));
    return false;
}

QString socketErrorText(QLocalSocket::LocalSocketError error)
{
    const char *what = "unknown error";
    const char *qtName = "UnknownSocketError";
    switch (error) {
    case QLocalSocket::ConnectionRefusedError:
        what = "connection refused"; qtName = "ConnectionRefusedError"; break;
    case QLocalSocket::PeerClosedError:
        what = "the peer closed the connection"; qtName = "PeerClosedError"; break;
    case QLocalSocket::ServerNotFoundError:
        what = "server not found"; qtName = "ServerNotFoundError"; break;
    case QLocalSocket::SocketAccessError:
        what = "access denied"; qtName = "SocketAccessError"; break;
    case QLocalSocket::SocketResourceError:
        what = "out of resources"; qtName = "SocketResourceError"; break;
    case QLocalSocket::SocketTimeoutError:
        what = "timed out"; qtName = "SocketTimeoutError"; break;
    case QLocalSocket::DatagramTooLargeError:
        what = "datagram too large"; qtName = "DatagramTooLargeError"; break;
    case QLocalSocket::ConnectionError:
        what = "connection error"; qtName = "ConnectionError"; break;
    case QLocalSocket::UnsupportedSocketOperationError:
        what = "unsupported operation"; qtName = "UnsupportedSocketOperationError"; break;
    case QLocalSocket::OperationError:
        what = "operation not possible in this state"; qtName = "OperationError"; break;
    case QLocalSocket::UnknownSocketError:
        break;
    }
    return QStringLiteral("%1 (%2)").arg(QLatin1String(what), QLatin1String(qtName));
}

// ---- connections ---------------------------------------------------------------------

namespace {

// Where a name's socket lies on Unix, as Qt puts it: an absolute name is its own path, a
// relative one goes into the temporary folder. Elsewhere names are not paths.
int socketPathBytes(const QString &name)
{
#if defined(Q_OS_UNIX)
    const QString path = name.startsWith(QLatin1Char('/'))
        ? name : QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
    return int(QFile::encodeName(path).size());
#else
    Q_UNUSED(name)
    return 0;
#endif
}

// sockaddr_un holds 108 bytes with the terminating zero; Qt 6 on Linux keeps one more
// byte spare for the leading zero of an abstract name
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && (defined(Q_OS_LINUX) || defined(Q_OS_ANDROID))
constexpr int kMaxSocketPathBytes = 106;
#elif defined(Q_OS_LINUX)
constexpr int kMaxSocketPathBytes = 107;
#else
constexpr int kMaxSocketPathBytes = 1 << 30;   // not checked here; Qt says what is wrong
#endif

} // namespace

std::unique_ptr<OrvIPCLocalClient> connectClient(const QString &name)
{
    auto client = std::make_unique<OrvIPCLocalClient>(name);
    if (client->state() == QLocalSocket::ConnectedState)
        return client;
    // The failure happened inside the constructor, before anyone could listen to
    // error(), which is why the getter tells it.
    const QLocalSocket::LocalSocketError error = client->error();
    const int pathBytes = socketPathBytes(name);
    if (pathBytes > kMaxSocketPathBytes) {
        printErr(QStringLiteral("orvipc: the name \"%1\" is too long: its socket path takes %2 bytes, "
                                "a local socket's at most %3").arg(name).arg(pathBytes).arg(kMaxSocketPathBytes));
    } else if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError)
        printErr(QStringLiteral("orvipc: no server listening under \"%1\"").arg(name));
    else
        printErr(QStringLiteral("orvipc: cannot connect to \"%1\": %2").arg(name, client->errorString()));
    return nullptr;
}

void hangUp(OrvIPCLocalClient &client)
{
    if (client.state() != QLocalSocket::UnconnectedState)
        client.disconnectFromServer();
}

#if defined(Q_OS_LINUX)

// Each time the server reads, the system frees what we wrote and wakes the writers of
// our socket: an edge-triggered epoll sees exactly those wake-ups (and the end of the
// connection, which comes with a hang-up; a server that closes without reading frees
// our bytes only after it has hung up).
ServerReads::ServerReads(const OrvIPCLocalClient &client)
    : m_socket(int(client.socketDescriptor()))
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    epoll_event event = {};
    event.events = EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.fd = m_socket;
    if (m_socket < 0 || m_epoll < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_socket, &event) != 0)
        return;   // cannot tell: any() stays true
    harvest();    // the readiness reported on registration is no read
    m_any = false;
    m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { harvest(); });
}

ServerReads::~ServerReads()
{
    m_notifier.reset();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

void ServerReads::harvest()
{
    if (m_epoll < 0)
        return;
    epoll_event event = {};
    while (::epoll_wait(m_epoll, &event, 1, 0) == 1) {
        if (!(event.events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)))
            m_any = true;
    }
}

bool ServerReads::any()
{
    harvest();
    return m_any;
}

bool ServerReads::all()
{
    harvest();
    int unread = 0;
    if (::ioctl(m_socket, SIOCOUTQ, &unread) != 0 || unread != 0)
        return false;
    pollfd fd = {m_socket, POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) == 0;
}

#else

ServerReads::ServerReads(const OrvIPCLocalClient &client)
{
    Q_UNUSED(client)
}

ServerReads::~ServerReads() = default;

void ServerReads::harvest()
{
}

bool ServerReads::any()
{
    return true;
}

bool ServerReads::all()
{
    return true;
}

#endif

bool runUntil(const std::function<bool()> &done, int msecs)
{
    if (done())
        return true;
    const QDeadlineTimer deadline(msecs);
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    tick.start();
    loop.exec();
    return done();
}

// ---- signals -------------------------------------------------------------------------

#if defined(Q_OS_UNIX)

namespace {

int g_signalPipe[2] = {-1, -1};   // [0] written by the handler, [1] watched

extern "C" void onUnixSignal(int signo)
{
    const int savedErrno = errno;
    const char byte = char(signo);
    if (::write(g_signalPipe[0], &byte, 1) < 0) {
        // the pipe is full: enough signals are pending already
    }
    errno = savedErrno;
}

void setHandler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

InterruptWatcher::InterruptWatcher(std::function<void(const QString &)> onSignal)
    : m_onSignal(std::move(onSignal))
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        printErr(QStringLiteral("orvipc: cannot watch for signals; Ctrl-C will end it abruptly"));
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return;
    }
    for (int fd : g_signalPipe) {
        // not inherited by a companion; the handler must never block
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[1], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        char bytes[16];
        const ssize_t n = ::read(g_signalPipe[1], bytes, sizeof bytes);
        for (ssize_t i = 0; i < n; ++i)
            m_onSignal(bytes[i] == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
    });
    setHandler(onUnixSignal);
}

InterruptWatcher::~InterruptWatcher()
{
    if (g_signalPipe[0] < 0)
        return;
    setHandler(SIG_DFL);
    m_notifier.reset();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

#else

InterruptWatcher::InterruptWatcher(std::function<void(const QString &)> onSignal)
    : m_onSignal(std::move(onSignal))
{
}

InterruptWatcher::~InterruptWatcher() = default;

#endif

} // namespace orvipc
