// SPDX-License-Identifier: MIT
#ifndef ORVIPC_ENDPOINTWATCHER_H
#define ORVIPC_ENDPOINTWATCHER_H

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtTest/QTest>

#include <type_traits>

// Watches an endpoint for the whole of a test and fails it the moment the endpoint breaks
// its promises about the end of a connection: a second crashed() for one connection, or a
// received() or error() after crashed(). On a server a new connection starts afresh.
// Checked in the slots themselves, so a violation is reported where it happens, with
// what the endpoint said last. (A server's companion failing counts as an end too: watch
// a server with a companion only while no peer is attached.)
template <typename Endpoint>
class EndpointWatcher
{
    static_assert(std::is_same<Endpoint, OrvIPCLocalClient>::value
                      || std::is_same<Endpoint, OrvIPCLocalServer>::value,
                  "watches the two endpoints");

public:
    explicit EndpointWatcher(Endpoint *endpoint)
    {
        QObject::connect(endpoint, &Endpoint::received, &m_context, [this](const OrvIPCData &m) {
            if (m_ended)
                violation(QStringLiteral("received(\"%1\") after crashed()").arg(m.content));
        });
        QObject::connect(endpoint, QOverload<QLocalSocket::LocalSocketError>::of(&Endpoint::error), &m_context, [this](QLocalSocket::LocalSocketError e) {
            if (m_ended)
                violation(QStringLiteral("error(%1) after crashed()").arg(int(e)));
        });
        QObject::connect(endpoint, &Endpoint::crashed, &m_context, [this] {
            if (m_ended)
                violation(QStringLiteral("a second crashed() for one connection"));
            // a newcomer announced while the last peer was still attached takes over now
            const bool takesOver = m_newcomer;
            m_ended = !takesOver;
            m_attached = takesOver;
            m_newcomer = false;
        });
        watchConnections(endpoint);
    }
    EndpointWatcher(const EndpointWatcher &) = delete;
    EndpointWatcher &operator=(const EndpointWatcher &) = delete;

private:
    void watchConnections(OrvIPCLocalClient *) {}
    void watchConnections(OrvIPCLocalServer *server)
    {
        // After crashed() the next announced connection starts afresh. One announced while
        // a peer is attached is refused, or replaces a peer that has gone unread, whose
        // crashed() follows; either way it is not checked against the old one.
        m_attached = false;
        QObject::connect(server, &OrvIPCLocalServer::signalsNewConnection, &m_context, [this] {
            if (m_attached && !m_ended)
                m_newcomer = true;
            m_attached = true;
            m_ended = false;
        });
    }

    void violation(const QString &what)
    {
        QTest::qFail(qPrintable(QStringLiteral("endpoint watcher: ") + what), __FILE__, __LINE__);
    }

    QObject m_context;   // our connections go with us
    bool m_attached = true;   // a client is its connection; a server waits for one
    bool m_ended = false;
    bool m_newcomer = false;
};

#endif // ORVIPC_ENDPOINTWATCHER_H
