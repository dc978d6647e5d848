// SPDX-License-Identifier: MIT
// Every public signal of both endpoints, their own and those they inherit, connected
// with Qt::QueuedConnection to a receiver on another thread: each emission must arrive
// there, with its arguments. Qt 5 queues an argument only by a registered type name and
// otherwise drops the emission with a warning, so nothing in this file registers a type:
// what the endpoints register themselves has to be enough.
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "PeerProcess.h"
#include "TestNames.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <map>
#include <memory>
#include <mutex>

namespace {

bool isSignal(const QMetaMethod &method)
{
    return method.methodType() == QMetaMethod::Signal;
}

// An argument as text, read by the name its signal gives its type: that needs no
// registration, so the recorder on the emitting thread sees every argument as it was.
QString describe(const QByteArray &typeName, const void *arg)
{
    if (typeName == "OrvIPCData") {
        const auto *m = static_cast<const OrvIPCData *>(arg);
        return m->type + QLatin1Char('|') + QString::fromLatin1(m->id) + QLatin1Char('|') + m->content;
    }
    if (typeName.contains("::"))   // the enums of Qt's classes
        return QString::number(*static_cast<const int *>(arg));
    if (typeName == "int")
        return QString::number(*static_cast<const int *>(arg));
    if (typeName == "qint64" || typeName == "qlonglong")
        return QString::number(*static_cast<const qint64 *>(arg));
    if (typeName == "quintptr")
        return QString::number(*static_cast<const quintptr *>(arg));
    if (typeName == "QString")
        return *static_cast<const QString *>(arg);
    if (typeName.endsWith('*'))
        return QString::number(quintptr(*static_cast<void *const *>(arg)), 16);
    return QStringLiteral("<%1>").arg(QLatin1String(typeName));
}

// Records every emission of every signal of one object, as the signal's signature and
// its arguments as text, like QSignalSpy does for one signal: it connects by index and
// takes the call in qt_metacall. Any thread; read it under its lock.
class Recorder : public QObject
{
public:
    Recorder(QObject *source, Qt::ConnectionType type)
    {
        m_meta = source->metaObject();
        const int offset = QObject::staticMetaObject.methodCount();
        for (int i = 0; i < m_meta->methodCount(); ++i) {
            if (isSignal(m_meta->method(i)))
                QMetaObject::connect(source, i, this, offset + i, type, nullptr);
        }
    }

    // signature -> one text per emission
    std::map<QByteArray, QStringList> emissions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_emissions;
    }
    int count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto &e : m_emissions)
            n += e.second.size();
        return n;
    }
    int count(const QByteArray &name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto &e : m_emissions) {
            if (e.first.startsWith(name + '('))
                n += e.second.size();
        }
        return n;
    }

    int qt_metacall(QMetaObject::Call call, int id, void **args) override
    {
        id = QObject::qt_metacall(call, id, args);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod)
            return id;
        const QMetaMethod signal = m_meta->method(id);
        QStringList parts;
        const QList<QByteArray> types = signal.parameterTypes();
        for (int i = 0; i < types.size(); ++i)
            parts << describe(types.at(i), args[i + 1]);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_emissions[signal.methodSignature()] << parts.join(QLatin1Char(','));
        return -1;
    }

private:
    const QMetaObject *m_meta = nullptr;
    mutable std::mutex m_mutex;
    std::map<QByteArray, QStringList> m_emissions;
};

// Collects Qt's complaint about an argument it cannot queue, from any thread.
class QueueWarnings
{
public:
    QueueWarnings()
    {
        s_self = this;
        m_previous = qInstallMessageHandler(&QueueWarnings::handle);
    }
    ~QueueWarnings()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (QueueWarnings *self = s_self) {
            if (text.contains(QLatin1String("Cannot queue arguments"))) {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                self->m_lines << text;
            }
            if (self->m_previous)
                self->m_previous(type, context, text);
        }
    }

    static QueueWarnings *s_self;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

QueueWarnings *QueueWarnings::s_self = nullptr;

// A direct recorder on this thread, and a queued one on another: what the first saw,
// the second must get. The other thread starts only once everything has been emitted:
// its start then orders what Qt queued for it (Qt's own locks ThreadSanitizer does not
// see), and Qt decides whether an argument can be queued at the emission anyway.
class Watch
{
public:
    explicit Watch(QObject *endpoint)
        : m_direct(endpoint, Qt::DirectConnection)
    {
        m_queued = std::make_unique<Recorder>(endpoint, Qt::QueuedConnection);
        m_queued->moveToThread(&m_thread);
    }
    ~Watch()
    {
        m_thread.quit();
        m_thread.wait(10000);
    }

    void deliver() { m_thread.start(); }
    const Recorder &direct() const { return m_direct; }
    bool caughtUp() const { return m_queued->count() >= m_direct.count(); }
    std::map<QByteArray, QStringList> queued() const { return m_queued->emissions(); }

private:
    Recorder m_direct;
    QThread m_thread;
    std::unique_ptr<Recorder> m_queued;   // on m_thread
};

QByteArray listSignals(const std::map<QByteArray, QStringList> &emissions)
{
    QByteArray out;
    for (const auto &e : emissions)
        out += "  " + e.first + " x" + QByteArray::number(e.second.size()) + ": "
            + e.second.join(QLatin1String("; ")).toUtf8() + '\n';
    return out;
}

} // namespace

class tst_Queued : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyArgumentTypeIsRegistered_data();
    void everyArgumentTypeIsRegistered();
    void serverSignalsCrossThreads();
    void clientSignalsCrossThreads();

private:
    void compare(Watch &watch, const QList<QByteArray> &mustHaveFired);
};

void tst_Queued::everyArgumentTypeIsRegistered_data()
{
    QTest::addColumn<bool>("server");
    QTest::newRow("server") << true;
    QTest::newRow("client") << false;
}

void tst_Queued::everyArgumentTypeIsRegistered()
{
    // also the signals the scenarios below cannot make fire; by name, as Qt 5 looks
    // them up (and as a SIGNAL() connection names them)
    QFETCH(bool, server);
    std::unique_ptr<QObject> endpoint;
    if (server)
        endpoint = std::make_unique<OrvIPCLocalServer>();
    else
        endpoint = std::make_unique<OrvIPCLocalClient>(uniqueSocketName("nobody"));
    const QMetaObject *meta = endpoint->metaObject();
    QStringList unknown;
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (!isSignal(method))
            continue;
        for (const QByteArray &type : method.parameterTypes()) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
            const bool known = QMetaType::fromName(type).isValid();
#else
            const bool known = QMetaType::type(type.constData()) != QMetaType::UnknownType;
#endif
            if (!known)
                unknown << QString::fromLatin1(method.methodSignature() + ": " + type);
        }
    }
    QVERIFY2(unknown.isEmpty(), qPrintable(unknown.join(QLatin1Char('\n'))));
}

void tst_Queued::compare(Watch &watch, const QList<QByteArray> &mustHaveFired)
{
    for (const QByteArray &name : mustHaveFired)
        QVERIFY2(watch.direct().count(name) > 0, name.constData());
    watch.deliver();
    const auto report = [&watch] {
        return "emitted:\n" + listSignals(watch.direct().emissions()) + "arrived on the other thread:\n"
            + listSignals(watch.queued());
    };
    QTRY_VERIFY2_WITH_TIMEOUT(watch.caughtUp(), report().constData(), 5000);
    QVERIFY2(watch.direct().emissions() == watch.queued(), report().constData());
}

void tst_Queued::serverSignalsCrossThreads()
{
    const QueueWarnings warnings;
    const QString name = uniqueSocketName("queued-server");
    auto server = std::make_unique<OrvIPCLocalServer>();
    auto watch = std::make_unique<Watch>(server.get());

    server->setObjectName(QStringLiteral("watched"));
    server->startServer(name);
    QVERIFY(server->isListening());
    PeerProcess peer(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("client"), name});
    QCOMPARE(peer.detailOf(QStringLiteral("state")), QStringLiteral("connected"));
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("signalsNewConnection") == 1, 10000);
    peer.command(QStringLiteral("send t from the peer"));
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("received") == 1, 10000);
    server->send(OrvIPCData(QStringLiteral("t"), QStringLiteral("to the peer")));
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("queueDrained") == 1, 10000);
    // its socket reports the hang-up as an error, then the end
    peer.command(QStringLiteral("disconnect"));
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("crashed") == 1, 10000);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    server->startProcess(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("companion"), dir.filePath(QStringLiteral("pid"))});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("pid"))), 10000);
    server->killProcess();
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("companionFinished") == 1, 10000);

    server.reset();
    QVERIFY2(warnings.lines().isEmpty(), qPrintable(warnings.lines().join(QLatin1Char('\n'))));
    compare(*watch, {"objectNameChanged", "signalsNewConnection", "received", "queueDrained", "error",
                     "crashed", "companionFinished", "destroyed"});
}

void tst_Queued::clientSignalsCrossThreads()
{
    const QueueWarnings warnings;
    const QString name = uniqueSocketName("queued-client");
    PeerProcess peer(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("server"), name});
    QCOMPARE(peer.detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    // made unconnected, so that the connection happens while it is watched
    auto client = std::make_unique<OrvIPCLocalClient>(uniqueSocketName("nobody-here"));
    QCOMPARE(client->state(), QLocalSocket::UnconnectedState);
    auto watch = std::make_unique<Watch>(client.get());

    client->setObjectName(QStringLiteral("watched"));
    client->connectToServer(uniqueSocketName("still-nobody"));
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("errorOccurred") == 1, 10000);
    client->connectToServer(name);
    QVERIFY(client->waitForConnected(10000));
    QVERIFY(peer.waitFor(QStringLiteral("connection")));
    peer.command(QStringLiteral("send t from the peer"));
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("received") == 1, 10000);
    client->send(OrvIPCData(QStringLiteral("t"), QStringLiteral("to the peer")));
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("queueDrained") == 1, 10000);
    client->disconnectFromServer();
    QTRY_VERIFY_WITH_TIMEOUT(watch->direct().count("crashed") == 1, 10000);

    client.reset();
    QVERIFY2(warnings.lines().isEmpty(), qPrintable(warnings.lines().join(QLatin1Char('\n'))));
    compare(*watch, {"objectNameChanged", "stateChanged", "errorOccurred", "error", "connected", "readyRead",
                     "received", "bytesWritten", "queueDrained", "disconnected", "crashed", "destroyed"});
}

QTEST_GUILESS_MAIN(tst_Queued)
#include "tst_queued.moc"
