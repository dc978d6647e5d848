// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>

#include <QtCore/QList>
#include <QtCore/QQueue>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtCore/QVector>
#include <QtTest/QtTest>

#include <optional>

// OrvIPCData held and passed as a value: assignment, comparison, Qt's containers,
// QVariant, std::optional and queued connections.

namespace {

// Builds the messages that the container, variant and queued tests copy around. Equality takes in
// the id as well as the text, so those tests keep the object they got and compare later copies
// with it, not with a second message built from the same arguments.
OrvIPCData message(const QString &type, const QString &content)
{
    return OrvIPCData(type, content);
}

// Emits what it is given; lives wherever a test moves it.
class Emitter : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void byValue(OrvIPCData data);
    // A queued connection stores a copy of the argument even for a const reference, so the slot
    // never sees the emitter's own object.
    void byReference(const OrvIPCData &data);
};

} // namespace

// Qt Test runs the private slots as separate tests. A slot ending in _data fills the table for the
// test of the same name, which then runs once per row.
class tst_Value : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void assignmentCopiesFieldsOnly();
    void equality_data();
    void equality();
    void containers();
    void variantAndOptional();
    void queuedConnection_data();
    void queuedConnection();
};

void tst_Value::assignmentCopiesFieldsOnly()
{
    // The parents come before the messages because locals are destroyed in reverse: each message
    // leaves its parent first, and no parent tries to delete a stack object.
    QObject parentOfSource;
    QObject parentOfTarget;
    OrvIPCData source(&parentOfSource);
    source.setObjectName(QStringLiteral("source"));
    source.type = QStringLiteral("kind");
    source.content = QString();   // null stays null
    OrvIPCData target(&parentOfTarget);
    target.setObjectName(QStringLiteral("target"));

    target = source;
    QCOMPARE(target.type, source.type);
    QCOMPARE(target.id, source.id);
    QVERIFY(target.content.isNull());
    QCOMPARE(target.parent(), &parentOfTarget);
    QCOMPARE(target.objectName(), QStringLiteral("target"));

    // assigning to itself changes nothing
    OrvIPCData &alias = target;
    // Both sides are one object here; an operator= that cleared its fields before reading them
    // would lose id and type.
    target = alias;
    QCOMPARE(target.id, source.id);
    QCOMPARE(target.type, QStringLiteral("kind"));
}

void tst_Value::equality_data()
{
    // Column names and types must match the QFETCH lines in equality().
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("equal");

    // The matching row. Each later row changes one field, so a failing row names the field that
    // the comparison missed.
    QTest::newRow("same fields") << QStringLiteral("t") << QByteArray("{id}") << QStringLiteral("c") << true;
    QTest::newRow("other type") << QStringLiteral("u") << QByteArray("{id}") << QStringLiteral("c") << false;
    QTest::newRow("other id") << QStringLiteral("t") << QByteArray("{other}") << QStringLiteral("c") << false;
    QTest::newRow("other content") << QStringLiteral("t") << QByteArray("{id}") << QStringLiteral("d") << false;
    QTest::newRow("no content") << QStringLiteral("t") << QByteArray("{id}") << QString() << false;
}

void tst_Value::equality()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, id);
    QFETCH(QString, content);
    QFETCH(bool, equal);

    QObject parent;
    OrvIPCData a(QStringLiteral("t"), QStringLiteral("c"));
    // Replaces the constructor's id with the one the rows use; otherwise "same fields" could not
    // be equal.
    a.id = "{id}";
    OrvIPCData b(&parent);   // parent and object name play no part
    b.setObjectName(QStringLiteral("b"));
    b.type = type;
    b.id = id;
    b.content = content;
    // Compared both ways round to catch an asymmetric operator, then with != to show that it is
    // the exact opposite.
    QCOMPARE(a == b, equal);
    QCOMPARE(b == a, equal);
    QCOMPARE(a != b, !equal);

    // as QString compares: null equals empty
    OrvIPCData empty(QStringLiteral("t"), QLatin1String(""));
    OrvIPCData null(QStringLiteral("t"), QString());
    // With the ids made equal, null against empty content is the only difference left.
    null.id = empty.id;
    QVERIFY(empty == null);
}

void tst_Value::containers()
{
    const OrvIPCData first = message(QStringLiteral("a"), QStringLiteral("1"));
    const OrvIPCData second = message(QStringLiteral("b"), QStringLiteral("2"));

    QList<OrvIPCData> list;
    list.append(first);
    list << second;
    list.prepend(second);
    // The list is now second, first, second, so first sits at 1 and second is found at 0.
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(1), first);
    QCOMPARE(list.indexOf(second), 0);
    QVERIFY(list.contains(first));
    list[0] = first;
    // Overwriting index 0 gave first, first, second; removeAll() then leaves only second.
    QCOMPARE(list.count(first), 2);
    list.removeAll(first);
    QCOMPARE(list, QList<OrvIPCData>{second});

    QVector<OrvIPCData> vector{first, second};
    vector.insert(1, second);
    vector.resize(4);   // a default message at the end
    // The vector holds first, second, second and a default-constructed message; removing index 0
    // brings second to the front.
    QCOMPARE(vector.at(0), first);
    QCOMPARE(vector.at(1), second);
    QCOMPARE(vector.at(3).type, QStringLiteral("default"));
    vector.remove(0);
    QCOMPARE(vector.first(), second);

    QQueue<OrvIPCData> queue;
    queue.enqueue(first);
    queue.enqueue(second);
    QCOMPARE(queue.head(), first);
    QCOMPARE(queue.dequeue(), first);
    QCOMPARE(queue.dequeue(), second);
    QVERIFY(queue.isEmpty());
}

void tst_Value::variantAndOptional()
{
    const OrvIPCData original = message(QStringLiteral("v"), QStringLiteral("in a variant"));
    const QVariant variant = QVariant::fromValue(original);
    QCOMPARE(QByteArray(variant.typeName()), QByteArray("OrvIPCData"));
    QCOMPARE(variant.userType(), qMetaTypeId<OrvIPCData>());
    // Registering explicitly must give the id the template lookup gives, or the variant and queued
    // calls would see two types.
    QCOMPARE(qMetaTypeId<OrvIPCData>(), OrvIPCData::registerMetaType());
    QVERIFY(variant.canConvert<OrvIPCData>());
    QCOMPARE(variant.value<OrvIPCData>(), original);
    const QVariant copy = variant;   // QVariant copies its message
    QCOMPARE(qvariant_cast<OrvIPCData>(copy).id, original.id);

    std::optional<OrvIPCData> maybe;
    QVERIFY(!maybe);
    // Constructs a message in the empty optional, whereas the next assignment goes over one
    // already held.
    maybe = original;
    QVERIFY(maybe && *maybe == original);
    maybe = message(QStringLiteral("w"), QStringLiteral("replaced"));
    QCOMPARE(maybe->type, QStringLiteral("w"));
    std::optional<OrvIPCData> other = maybe;
    QCOMPARE(*other, *maybe);
    maybe.reset();
    QVERIFY(!maybe);
}

void tst_Value::queuedConnection_data()
{
    QTest::addColumn<bool>("byReference");
    QTest::newRow("received(OrvIPCData) by value") << false;
    QTest::newRow("const reference") << true;
}

// A message crosses threads the way received() reaches a host's queued slot: copied by
// the meta-type system into the event, and out again.
void tst_Value::queuedConnection()
{
    QFETCH(bool, byReference);
    QThread thread;
    Emitter emitter;
    emitter.moveToThread(&thread);
    thread.start();

    // Declared before receiver, so the connections are gone before the list they append to.
    QList<OrvIPCData> got;
    QObject receiver;
    if (byReference) {
        // With receiver as context the lambda runs on the test's thread, so got needs no lock.
        connect(&emitter, &Emitter::byReference, &receiver, [&got](const OrvIPCData &m) { got << m; },
                Qt::QueuedConnection);
    } else {
        connect(&emitter, &Emitter::byValue, &receiver, [&got](OrvIPCData m) { got << m; }, Qt::QueuedConnection);
    }

    const OrvIPCData sent = message(QStringLiteral("q"), QStringLiteral("across threads"));
    // The emitter lives in the other thread, so this call is posted and the signal is emitted
    // there. The lambda owns its copy of sent, which may be gone before the slot runs; the const
    // reference row therefore depends on the event's copy.
    QMetaObject::invokeMethod(&emitter, [&emitter, sent, byReference] {
        if (byReference)
            Q_EMIT emitter.byReference(sent);
        else
            Q_EMIT emitter.byValue(sent);
    });
    // Turns this thread's event loop while waiting, for up to 10 seconds; without that the queued
    // slot would never run.
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 1, 10000);
    QCOMPARE(got.first(), sent);
    thread.quit();
    QVERIFY(thread.wait(10000));
}

// Supplies a QCoreApplication, which event delivery needs, without requiring a display.
QTEST_GUILESS_MAIN(tst_Value)
#include "tst_value.moc"
