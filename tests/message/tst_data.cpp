// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>

#include <QtCore/QMetaType>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUuid>
#include <QtTest/QtTest>

#include <thread>
#include <vector>

#if defined(Q_OS_UNIX)
#  include <sys/wait.h>
#  include <unistd.h>
#endif

namespace {

// Stands in for the generated id where a test needs the same payload bytes on each run.
const QByteArray fixedId = QByteArrayLiteral("{01234567-89ab-cdef-0123-456789abcdef}");

// Checks the form only: braces, lower-case hex digits and dashes at the UUID positions. Version
// and variant are checked in generatedIdsAreRandomUuids.
bool isGeneratedId(const QByteArray &id)
{
    static const QRegularExpression re(QStringLiteral(
        "^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
    return re.match(QString::fromLatin1(id)).hasMatch();
}

// The fields of a message, compared null-for-null: QString("") == QString() is true,
// so equality alone would hide the distinction the payload keeps.
void compareFields(const OrvIPCData &actual, const QString &type, const QByteArray &id,
                   const QString &content)
{
    QCOMPARE(actual.type, type);
    QCOMPARE(actual.type.isNull(), type.isNull());
    QCOMPARE(actual.id, id);
    QCOMPARE(actual.id.isNull(), id.isNull());
    QCOMPARE(actual.content, content);
    QCOMPARE(actual.content.isNull(), content.isNull());
}

} // namespace

class tst_Data : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constructors();
    void copyKeepsIdAndDropsParent();
    void payloadExample();
    void roundTrip_data();
    void roundTrip();
    void decodeShortOrLongPayload_data();
    void decodeShortOrLongPayload();
    void metaType();
    void generatedIdsAreRandomUuids();
    void idsDifferAfterFork();
};

void tst_Data::constructors()
{
    QObject parent;
    OrvIPCData byParent(&parent);
    QCOMPARE(byParent.parent(), &parent);
    // The id differs on each run, so it is passed as its own expected value here; the pattern
    // check after it is what tests it.
    compareFields(byParent, QStringLiteral("default"), byParent.id, QLatin1String(""));
    QVERIFY2(isGeneratedId(byParent.id), byParent.id.constData());

    OrvIPCData texts(QStringLiteral("t"), QStringLiteral("c"));
    QCOMPARE(texts.parent(), nullptr);
    compareFields(texts, QStringLiteral("t"), texts.id, QStringLiteral("c"));
    QVERIFY(isGeneratedId(texts.id));
    QVERIFY(texts.id != byParent.id);

    // null texts pass through unchanged
    OrvIPCData nulls{QString(), QString()};
    QVERIFY(nulls.type.isNull());
    QVERIFY(nulls.content.isNull());

    // When decoding, the id has to come from the payload and not be generated anew, while the
    // parent comes from the argument.
    OrvIPCData decoded(texts.serialization(), &parent);
    QCOMPARE(decoded.parent(), &parent);
    compareFields(decoded, texts.type, texts.id, texts.content);
}

void tst_Data::copyKeepsIdAndDropsParent()
{
    QObject parent;
    OrvIPCData source(&parent);
    // Values unlike the defaults, and a null content, so that a copy which fell back to default
    // construction or turned null into empty would fail.
    source.type = QStringLiteral("kind");
    source.content = QString();
    const OrvIPCData copy(source);
    QCOMPARE(copy.parent(), nullptr);
    compareFields(copy, source.type, source.id, source.content);
}

void tst_Data::payloadExample()
{
    // A default message has type "default" and empty content. 0x0e is 14 bytes for seven UTF-16
    // units, 0x26 is 38 bytes of id, and the last word is an empty content: 4 + 14 + 4 + 38 + 4 =
    // 64.
    OrvIPCData message;
    message.id = fixedId;
    const QByteArray expected = QByteArray::fromHex(
        "0e000000" "640065006600610075006c007400"
        "26000000" "7b30313233343536372d383961622d636465662d303132332d3435363738396162636465667d"
        "00000000");
    QCOMPARE(expected.size(), 64);
    QCOMPARE(message.serialization().toHex(), expected.toHex());
}

void tst_Data::roundTrip_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QByteArray>("expected"); // the whole payload

    // Hex text for the two special length words: all ones marks a null field, zero an empty one.
    // Neither is followed by data, so the first two rows are 12 bytes each and differ only in
    // these words.
    const QByteArray nullWord = "ffffffff";
    const QByteArray zeroWord = "00000000";
    QTest::newRow("all null") << QString() << QByteArray() << QString()
                              << QByteArray::fromHex(nullWord + nullWord + nullWord);
    QTest::newRow("all empty") << QString(QLatin1String("")) << QByteArray("") << QString(QLatin1String(""))
                               << QByteArray::fromHex(zeroWord + zeroWord + zeroWord);
    QTest::newRow("null content") << QStringLiteral("a") << QByteArray("x") << QString()
                                  << QByteArray::fromHex("02000000" "6100" "01000000" "78" "ffffffff");
    QTest::newRow("empty id") << QStringLiteral("a") << QByteArray("") << QStringLiteral("b")
                              << QByteArray::fromHex("02000000" "6100" "00000000" "02000000" "6200");
    // U+1F600 is a surrogate pair: its length word counts four bytes
    QTest::newRow("outside the BMP") << QString() << QByteArray("\x00\xff", 2)
                                     << QString::fromUtf8("\xf0\x9f\x98\x80")
                                     << QByteArray::fromHex("ffffffff" "02000000" "00ff" "04000000" "3dd800de");
}

void tst_Data::roundTrip()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, id);
    QFETCH(QString, content);
    QFETCH(QByteArray, expected);

    OrvIPCData message(type, content);
    message.id = id;
    // The bytes are compared before decoding, because an encoder and decoder sharing the same
    // mistake would still round-trip.
    const QByteArray payload = message.serialization();
    QCOMPARE(payload.toHex(), expected.toHex());
    compareFields(OrvIPCData(payload, nullptr), type, id, content);
}

void tst_Data::decodeShortOrLongPayload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QString>("content");

    const QString empty(QLatin1String(""));
    // 17 bytes: type in 0 to 5, id in 6 to 10, content length in 11 to 14 and content text in 15
    // to 16. The cuts below are chosen by these offsets.
    const QByteArray full = QByteArray::fromHex("02000000" "6100" "01000000" "78" "02000000" "6200");
    // With no length word at all, the fields come out empty, not null.
    QTest::newRow("empty payload") << QByteArray() << empty << QByteArray("") << empty;
    QTest::newRow("extra bytes ignored") << full + "trailing" << QStringLiteral("a") << QByteArray("x")
                                         << QStringLiteral("b");
    // a field cut short comes out null; the fields after it never saw a length word
    QTest::newRow("type cut short") << full.left(5) << QString() << QByteArray("") << empty;
    // Ten bytes end right after the id's length word, which promises one byte that never comes.
    QTest::newRow("id cut short") << full.left(10) << QStringLiteral("a") << QByteArray() << empty;
    // Here the payload ends exactly between two fields, so the content is empty; one byte short of
    // its text, as in the next row, it is null.
    QTest::newRow("content length missing") << full.left(11) << QStringLiteral("a") << QByteArray("x") << empty;
    QTest::newRow("content cut short") << full.left(16) << QStringLiteral("a") << QByteArray("x") << QString();
}

void tst_Data::decodeShortOrLongPayload()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, type);
    QFETCH(QByteArray, id);
    QFETCH(QString, content);
    compareFields(OrvIPCData(payload, nullptr), type, id, content);
}

void tst_Data::metaType()
{
    const int id = OrvIPCData::registerMetaType();
    QVERIFY(id > 0);
    // Registering again must return the same id, so callers may repeat it freely.
    QCOMPARE(OrvIPCData::registerMetaType(), id);
    const QMetaType type(id);
    QCOMPARE(QByteArray(type.name()), QByteArray("OrvIPCData"));
    // Both flags tell the meta-type system to run the constructor and destructor; the message must
    // not be handled as plain memory.
    QVERIFY(type.flags() & QMetaType::NeedsConstruction);
    QVERIFY(type.flags() & QMetaType::NeedsDestruction);

    // a copy made by the meta-type system keeps the id, a default one gets a new one
    OrvIPCData source(QStringLiteral("t"), QStringLiteral("c"));
    auto *copy = static_cast<OrvIPCData *>(type.create(&source));
    compareFields(*copy, source.type, source.id, source.content);
    auto *fresh = static_cast<OrvIPCData *>(type.create());
    QCOMPARE(fresh->type, QStringLiteral("default"));
    QVERIFY(isGeneratedId(fresh->id) && fresh->id != source.id);
    // Objects from create() belong to the caller and are released through the same meta-type.
    type.destroy(copy);
    type.destroy(fresh);
}

void tst_Data::generatedIdsAreRandomUuids()
{
    // Ids from several threads at once: each one the text QUuid writes for a random
    // (version 4, RFC 4122 variant) UUID, and no two alike.
    const int threads = 4;
    const int perThread = 25000;
    // The outer vector has its full size before any thread starts and each thread appends only to
    // its own list, so no lock is needed. The lists are read only after all threads have been
    // joined.
    std::vector<std::vector<QByteArray>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&ids, t] {
            for (int i = 0; i < perThread; ++i)
                ids[size_t(t)].push_back(OrvIPCData().id);
        });
    }
    for (auto &w : workers)
        w.join();

    QSet<QByteArray> seen;
    int versionNibbleOnes[4] = {0, 0, 0, 0};
    for (const auto &list : ids) {
        for (const QByteArray &id : list) {
            seen.insert(id);
            const QUuid uuid(id);
            // Comparing the text written back by QUuid also catches ids that parse but are spelled
            // differently, such as with upper-case digits.
            if (uuid.version() != QUuid::Random || uuid.variant() != QUuid::DCE
                || uuid.toByteArray() != id)
                QFAIL(id.constData());
            // the random bits are random: here, the four bits behind the version digit
            const int nibble = int(QByteArray("0123456789abcdef").indexOf(id.at(16)));
            // Character 15 of the braced text is the version digit, so character 16 is the first
            // one after it that is wholly random. Each of its four bits is counted over all ids.
            for (int b = 0; b < 4; ++b)
                versionNibbleOnes[b] += (nibble >> b) & 1;
        }
    }
    // The set drops duplicates, so its size reaches 100000 only if no id occurred twice.
    QCOMPARE(seen.size(), threads * perThread);
    // Each bit should be set in about 50000 of the 100000 ids. The limits, 33333 and 66666, are
    // far enough from that not to fail by chance.
    for (int ones : versionNibbleOnes)
        QVERIFY2(ones > threads * perThread / 3 && ones < threads * perThread * 2 / 3, "a bit stuck");
}

void tst_Data::idsDifferAfterFork()
{
#if defined(Q_OS_UNIX)
    // A child process must not repeat the ids its parent makes next.
    (void)OrvIPCData().id;   // this thread's generator is in use before the fork
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    // The child starts with a copy of the parent's memory, including any generator state, so
    // without precautions both would produce the same next id.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        const QByteArray id = OrvIPCData().id;
        // The child reports its id through the pipe and leaves with _exit, which skips exit
        // handlers and stdio flushing, so the test's output is not written twice.
        const ssize_t written = ::write(fds[1], id.constData(), size_t(id.size()));
        ::_exit(written == id.size() ? 0 : 1);
    }
    ::close(fds[1]);
    const QByteArray mine = OrvIPCData().id;
    char buffer[64] = {};
    // The parent has closed its own write end, so if the child dies without writing, this returns
    // 0 instead of blocking forever.
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    int status = 0;
    // Collects the child, so that no zombie is left, and its status shows whether the whole id was
    // written.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 32 hex digits, four dashes and two braces. Without this check, a short or empty read would
    // count as a different id.
    QCOMPARE(int(got), 38);
    QVERIFY(QByteArray(buffer, int(got)) != mine);
#else
    QSKIP("no fork() here");
#endif
}

QTEST_APPLESS_MAIN(tst_Data)
#include "tst_data.moc"
