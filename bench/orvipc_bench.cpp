// SPDX-License-Identifier: MIT
//
// OrvIPC between two processes against the same exchange written other ways: a raw
// Unix-domain socket (a floor that builds messages, and one that only moves bytes),
// hand-written QLocalServer/QLocalSocket code and ZeroMQ ipc:// (when built with
// libzmq). Every contender moves the same frame bytes; each lives in its own file.
//
//   orvipc_bench [--reps N] [--scale F] [--quick] [--contenders raw,rawbytes,qt,zmq,orvipc]
//                [--workloads t16,t1k,...] [--write-doc docs/benchmarks.md]
//
// The program is its own peer: for every measurement it starts itself twice, as the
// receiver (--child recv) and as the sender (--child send), and collects what the two
// report on stdout. Contenders run interleaved (A B C D A B C D ...) and each figure is
// given as the median over the repetitions with the per-repetition ratios to the raw
// socket that builds messages and to the hand-written code. It exits non-zero when any
// run failed or a receiver saw a message missing, out of order or damaged.
#include "bench_common.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>

#include <cmath>
#include <limits>

#include <sched.h>
#include <sys/socket.h>

namespace {

using namespace bench;

// A child process does nothing but this: the return value becomes its exit code through main(),
// and Child::finish() accepts only 0. Any role other than "recv" runs as the sender, so a misspelt
// role is not reported here.
int runChild(const QString &role, const ChildArgs &a)
{
    const bool recv = role == QLatin1String("recv");
    // Both raw rows share one implementation. The whole ChildArgs goes along, so the name that
    // tells the two apart is still at hand there.
    if (a.contender == QLatin1String("raw") || a.contender == QLatin1String("rawbytes"))
        return runRaw(recv, a);
    if (a.contender == QLatin1String("qt"))
        return runQt(recv, a);
#ifdef ORVIPC_BENCH_ZMQ
    if (a.contender == QLatin1String("zmq"))
        return runZmq(recv, a);
#endif
    if (a.contender == QLatin1String("orvipc"))
        return runOrvIPC(recv, a);
    // In a build without ORVIPC_BENCH_ZMQ, "zmq" ends here as well. The driver of such a build
    // leaves that key out of its contender list, so only a child started by hand gets this far.
    fail("unknown contender");
}

// --- the driver -----------------------------------------------------------------------------

struct Workload
{
    // Joins three places that must agree: the names accepted by --workloads, the first index of
    // the results map, and Figure::workload. A figure whose key matches no selected workload is
    // left out of the table without a message.
    QString key;
    QString label;
    // Selects the children's exchange as well as the fields that runOnce() computes, so figures
    // for this workload can only name fields from that kind's case in the switch.
    Kind kind;
    // Content length in UTF-16 characters, 2 bytes each: 1024 here is 2048 bytes of content. A
    // child refuses fewer than 8, because the sequence number takes up the first eight.
    int chars;
    // Messages in the measured part, after scaling. It divides every per-message figure, so it has
    // to be at least 1.
    qint64 count;
    // Messages sent before the clock starts. They are not scaled and not part of the per-message
    // figures, but the receiver's tally has to include them.
    qint64 warm;
    bool pinned = false;   // both processes on one core
    bool qtDispatcher = false;   // QT_NO_GLIB=1: Qt's own event dispatcher instead of GLib's
};

// The child turns this word back into a Kind with the chain of comparisons in main(), so a new
// kind needs an entry in both. That chain has no test for "tp": whatever it does not recognise,
// the empty string below included, runs as Throughput.
const char *kindName(Kind k)
{
    switch (k) {
    case Kind::Throughput: return "tp";
    case Kind::Threaded: return "mt";
    case Kind::RoundTrip: return "rt";
    case Kind::Stall: return "stall";
    case Kind::Request: return "rq";
    case Kind::Pipelined: return "pl";
    }
    return "";
}

// The key is passed on as --contender and is the second index of the results map. The label is for
// people: progress line, error texts and table, where OrvIPC's is replaced by a bold one.
struct Contender
{
    QString key;
    QString label;
};

using Fields = QMap<QByteArray, double>;

// Turns a line such as "result got=1200 errors=0 cpu=35.5" into got 1200, errors 0 and cpu 35.5.
// The leading word has no '=' and drops out. A value that is not a number is stored as 0, and a
// caller that reads an absent field with value() gets 0 too.
Fields parseResult(const QByteArray &line)
{
    Fields f;
    const QList<QByteArray> parts = line.trimmed().split(' ');
    for (const QByteArray &p : parts) {
        const int eq = p.indexOf('=');
        if (eq > 0)
            f.insert(p.left(eq), p.mid(eq + 1).toDouble());
    }
    return f;
}

// The core the pinned workloads run on: the highest one this process may use, and the
// driver's own mask to go back to. A child inherits the mask of the thread that starts
// it, so the driver narrows its own thread's mask around QProcess::start(), as taskset
// would, and every thread of the child stays on that core.
struct Cores
{
    // The mask as it was when this object was made. It stays empty if the kernel refuses to tell
    // it.
    cpu_set_t all;
    // -1 means that no core could be determined. PinnedStart then does nothing, the pinned
    // workloads run unpinned, and runOnce() skips its single-core check.
    int pinned = -1;

    // Has to run before the first PinnedStart, because it records whatever mask the calling thread
    // has at that moment. With a mask already narrowed to one core, that one core would be taken
    // for everything the process may use.
    Cores()
    {
        // Cleared first so that describe() and the search below see a defined, empty mask even
        // when the call fails.
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0)
            return;
        // Counts down and stops at the first hit, because the condition on pinned then turns
        // false: with cores 0-14 allowed the result is 14.
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && pinned < 0; --cpu)
            if (CPU_ISSET(cpu, &all))
                pinned = cpu;
    }
    // the allowed cores as ranges: "0-14"
    QString describe() const
    {
        // With cores 0, 1, 2 and 5 allowed the result is "0-2,5". A core without a neighbour is
        // written as a single number, and an empty mask gives an empty string.
        QStringList ranges;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &all))
                continue;
            int last = cpu;
            while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &all))
                ++last;
            ranges.append(last == cpu ? QString::number(cpu) : QStringLiteral("%1-%2").arg(cpu).arg(last));
            // Skips the cores already covered by the range. In the example cpu becomes 2, and the
            // loop's own increment goes on at 3.
            cpu = last;
        }
        return ranges.join(QLatin1Char(','));
    }
};

// A scope guard around the start of one child: the constructor narrows the calling thread's mask,
// the destructor puts the recorded one back. It has to be alive while the process is created,
// since the child takes over the mask of that moment and keeps it after the guard is gone.
class PinnedStart
{
public:
    PinnedStart(const Cores &cores, bool pin)
        : m_cores(cores)
        , m_active(pin && cores.pinned >= 0)
    {
        if (!m_active)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cores.pinned, &one);
        // Stays true only if the mask really changed, so the destructor undoes nothing that was
        // not done. A refusal is not reported here; the children then show more than one core, and
        // runOnce() rejects the run for that.
        m_active = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    // Without this the driver would stay on the one core, and every child started later would
    // inherit it, those of the unpinned workloads included.
    ~PinnedStart()
    {
        if (m_active)
            sched_setaffinity(0, sizeof m_cores.all, &m_cores.all);
    }
    // A copy would restore the mask a second time, possibly in the middle of another guard's
    // scope.
    PinnedStart(const PinnedStart &) = delete;
    PinnedStart &operator=(const PinnedStart &) = delete;

private:
    // Held by reference, so the Cores object has to outlive the guard. main() keeps a single one
    // for the whole benchmark.
    const Cores &m_cores;
    bool m_active;
};

// the socket-buffer limits of this machine, as markdown
QString socketLimits()
{
    // Gives "n/a" for a file that cannot be opened, so the table keeps all its rows on a system
    // that hides one of these settings.
    auto procLine = [](const char *path) {
        QFile f(QString::fromLatin1(path));
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("n/a");
        // The kernel ends the value with a newline, which would break the markdown row in two.
        return QString::fromLatin1(f.readAll().trimmed());
    };
    QString s = QStringLiteral("| limit | bytes |\n|---|---:|\n");
    for (const char *key : {"rmem_max", "wmem_max", "rmem_default", "wmem_default"})
        s += QStringLiteral("| `net.core.%1` | %2 |\n")
                 .arg(QLatin1String(key), procLine(QByteArray("/proc/sys/net/core/").append(key).constData()));
    // A throwaway pair shows what a socket gets when nobody sets its buffers. If it cannot be
    // made, only these two rows are missing.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
        int snd = 0, rcv = 0;
        socklen_t len = sizeof snd;
        getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &snd, &len);
        // getsockopt() overwrites len with the size it wrote, so it is set again before the next
        // call.
        len = sizeof rcv;
        getsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &rcv, &len);
        ::close(pair[0]);
        ::close(pair[1]);
        s += QStringLiteral("| `SO_SNDBUF` of a fresh AF_UNIX stream socketpair | %1 |\n").arg(snd);
        s += QStringLiteral("| `SO_RCVBUF` of a fresh AF_UNIX stream socketpair | %1 |\n").arg(rcv);
    }
    return s;
}

// One child process and the line protocol on its stdin and stdout. The order is start(), then
// line() and tell() in the sequence the workload asks for, then finish(). All calls block the
// driver; no event loop runs here.
class Child
{
public:
    QProcess process;
    // The reason for the last false from line(). start() and finish() report only through their
    // return value and leave this as it was.
    QByteArray failure;

    bool start(const QStringList &args, bool qtDispatcher = false)
    {
        // The child's stderr goes straight to the driver's, which leaves stdout to the protocol
        // lines and still lets diagnostics be seen.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (qtDispatcher) {
            // Setting an environment replaces the inherited one as a whole, so the variable is
            // added to a copy of the driver's own.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("QT_NO_GLIB"), QStringLiteral("1"));
            process.setProcessEnvironment(environment);
        }
        // The running executable itself, by its full path, so neither the working directory nor
        // PATH matters and both sides are the same build.
        process.start(QCoreApplication::applicationFilePath(), args);
        return process.waitForStarted(ioTimeoutMs);
    }
    // the next line that starts with prefix; false on "fail ...", exit or time-out
    bool line(const char *prefix, QByteArray &out, int msecs)
    {
        // One deadline for the whole call: lines that are skipped on the way do not extend it.
        QDeadlineTimer deadline(msecs);
        for (;;) {
            // Buffered lines come before the test for exit. One read can bring in several lines,
            // and a child may print its last line and end at once; with the tests the other way
            // round that line would be lost and the run counted as failed.
            while (process.canReadLine()) {
                const QByteArray l = process.readLine().trimmed();
                if (l.startsWith(prefix)) {
                    out = l;
                    return true;
                }
                // The child's own words are kept as the reason. A line that matches neither test
                // is dropped, and the search goes on.
                if (l.startsWith("fail")) {
                    failure = l;
                    return false;
                }
            }
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning) {
                failure = "no '" + QByteArray(prefix) + "' line (time-out or exit)";
                return false;
            }
            // Waits in slices of at most a second, then looks at the buffer, the deadline and the
            // process state again. The return value is not needed, since the loop tests all three
            // itself.
            process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
        }
    }
    // QProcess only buffers what is written to it and normally sends it from the event loop. As
    // none runs in the driver, the wait is what pushes the word into the pipe; without it a child
    // could sit waiting for a "go" that never left.
    void tell(const char *word)
    {
        process.write(word);
        process.write("\n");
        process.waitForBytesWritten(ioTimeoutMs);
    }
    // True only for a child that ended by itself with exit code 0; a crash, another code or a
    // time-out gives false. Call it after "stop" has been sent, because the children wait for that
    // word before they end.
    bool finish()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(ioTimeoutMs)) {
            process.kill();
            // The second wait collects the killed process, so that the QProcess is not destroyed
            // while its child is still running.
            process.waitForFinished(ioTimeoutMs);
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
};

// figure key -> value, for one run; empty on failure
Fields runOnce(const Contender &c, const Workload &w, const Cores &cores, int stallMs, QString &error,
               int runTimeoutMs)
{
    // The process id plus eight random hex digits, as in "orvipc-bench-4711-00ab12cd", give each
    // run an endpoint of its own. Something left behind by an earlier run or a second driver does
    // not get in the way.
    const QString name = QStringLiteral("orvipc-bench-%1-%2").arg(QCoreApplication::applicationPid())
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    // Both children get the same list and differ only in the role put before it. They have to
    // agree on endpoint, size and counts, because each side loops over warm plus count messages on
    // its own.
    const QStringList common = {QStringLiteral("--contender"), c.key,
                                QStringLiteral("--kind"), QLatin1String(kindName(w.kind)),
                                QStringLiteral("--chars"), QString::number(w.chars),
                                QStringLiteral("--count"), QString::number(w.count),
                                QStringLiteral("--warm"), QString::number(w.warm),
                                QStringLiteral("--stall-ms"), QString::number(stallMs),
                                QStringLiteral("--name"), name,
                                QStringLiteral("--io-ms"), QString::number(ioTimeoutMs)};
    Child recv, send;
    QByteArray l, recvLine, sendLine;
    // Every failure leaves through here. Both children are killed before either is waited for, so
    // neither can hang on the other; for one that was not started this does nothing. The empty
    // Fields returned is what main() recognises as a failed run.
    auto failed = [&](const QByteArray &what) {
        error = QStringLiteral("%1 / %2: %3").arg(c.label, w.label, QString::fromLatin1(what));
        recv.process.kill();
        send.process.kill();
        recv.process.waitForFinished(ioTimeoutMs);
        send.process.waitForFinished(ioTimeoutMs);
        return Fields();
    };
    // The guard lives only inside this lambda, so the driver is back on its own cores before it
    // begins to wait for the child's lines.
    auto start = [&](Child &child, const char *role) {
        const PinnedStart pin(cores, w.pinned);
        return child.start(QStringList{QStringLiteral("--child"), QLatin1String(role)} + common, w.qtDispatcher);
    };
    if (!start(recv, "recv"))
        return failed("receiver did not start");
    // The sender is not started until the receiver says that it is listening. The ZeroMQ receiver,
    // for one, prints "ready" after its bind has succeeded.
    if (!recv.line("ready", l, ioTimeoutMs))
        return failed("receiver: " + recv.failure);
    if (!start(send, "send"))
        return failed("sender did not start");
    // Kinds whose sender gets answers need no "go": the sender times itself and reports first. The
    // measured work happens inside that first wait, which is why it gets the long time-out and the
    // receiver's line the short one.
    if (answered(w.kind)) {
        if (!send.line("result", sendLine, runTimeoutMs))
            return failed("sender: " + send.failure);
        if (!recv.line("result", recvLine, ioTimeoutMs))
            return failed("receiver: " + recv.failure);
        send.tell("stop");
    } else {
        // The receiver says "warm" once the whole warm-up has arrived. Sending "go" only then
        // keeps the start-up cost and any leftover warm-up messages out of the measured part.
        if (!recv.line("warm", l, ioTimeoutMs))
            return failed("receiver: " + recv.failure);
        send.tell("go");
        if (!recv.line("result", recvLine, runTimeoutMs))
            return failed("receiver: " + recv.failure);
        // The sender stays alive until the receiver has reported everything received. Ending
        // earlier could cost messages: the ZeroMQ socket, for example, has a linger time of 0 and
        // drops whatever is still queued when it is closed.
        send.tell("stop");
        if (!send.line("result", sendLine, ioTimeoutMs))
            return failed("sender: " + send.failure);
    }
    recv.tell("stop");
    if (!send.finish() || !recv.finish())
        return failed("a process did not end cleanly");

    const Fields r = parseResult(recvLine);
    const Fields s = parseResult(sendLine);
    // The warm-up counts too: for t16 at full scale the receiver must report 1000 + 1000000 =
    // 1001000. A result line without "got" reads as 0 and fails here, since at least two messages
    // are expected.
    if (r.value("errors") != 0 || qint64(r.value("got")) != w.warm + w.count)
        return failed(QByteArray("receiver counted ") + QByteArray::number(r.value("got")) + " messages, "
                      + QByteArray::number(r.value("errors")) + " missing, out of order or damaged");
    // Checks what the children report instead of trusting that the mask was set. A missing "ncpu"
    // reads as 0 and fails as well.
    if (w.pinned && cores.pinned >= 0 && (r.value("ncpu") != 1 || s.value("ncpu") != 1))
        return failed("a pinned process could run on more than one core");
    Fields out;
    const double n = double(w.count);
    // The CPU time of both processes together, shared out over the measured messages only.
    const double cpu = (s.value("cpu") + r.value("cpu")) / n;
    const double mib = 1024.0;
    switch (w.kind) {
    case Kind::Throughput:
    case Kind::Threaded: {
        // The start is the sender's and the end is the receiver's. The difference makes sense only
        // because both processes read the same monotonic clock, in nanoseconds.
        const double seconds = (r.value("t1") - s.value("t0")) / 1e9;
        out.insert("msgs", n / seconds);
        // Two bytes per character and decimal megabytes: 100000 messages of 1024 characters in 0.5
        // s are 204.8 million bytes, or 409.6 MB/s. Headers and ids are not included.
        out.insert("mbs", n * w.chars * 2 / seconds / 1e6);
        out.insert("cpu", cpu);
        out.insert("hwm", (s.value("hwm") + r.value("hwm")) / mib);
        out.insert("faults", r.value("faults") / n);
        // Can be negative, when a process held less memory at the end than after the warm-up;
        // number() allows for that.
        out.insert("growS", (s.value("rss1") - s.value("rss0")) / mib);
        out.insert("growR", (r.value("rss1") - r.value("rss0")) / mib);
        break;
    }
    case Kind::Pipelined:
        // Unlike the one-way kinds, both times come from the sender here, so the receiver's clock
        // readings play no part.
        out.insert("msgs", n / ((s.value("t1") - s.value("t0")) / 1e9));
        out.insert("cpu", cpu);
        break;
    case Kind::Request:
    case Kind::RoundTrip:
        out.insert("p50", s.value("p50"));
        out.insert("p99", s.value("p99"));
        out.insert("cpu", cpu);
        out.insert("rwS", s.value("rw") / n);
        out.insert("rwR", r.value("rw") / n);
        out.insert("vcswS", s.value("vcsw") / n);
        out.insert("vcswR", r.value("vcsw") / n);
        break;
    case Kind::Stall:
        // Only the sender's peak memory is kept. A rate would mostly reflect how long the receiver
        // was told to stop reading.
        out.insert("hwmS", s.value("hwm") / mib);
        break;
    }
    return out;
}

// One group of table rows, one for each contender that has values. The field has to be a name that
// runOnce() inserts for this workload's kind; with any other name the group is silently left out.
struct Figure
{
    QString workload;   // Workload::key
    QByteArray field;
    QString label;
    // False puts a dash in both ratio columns and leaves the median and the range as they are.
    bool ratios = true;
};

// Works on a copy, so the caller's order by repetition survives the sort. Callers have to take NaN
// out first, because it has no place in the ordering and would leave the sort's result undefined.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0)
        return NAN;
    // An even count takes the mean of the two middle values: 1, 3, 5, 9 gives (3 + 5) / 2 = 4.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString number(double v)
{
    // Has to come first: every comparison with NaN is false, so it would drop through to the last
    // line.
    if (std::isnan(v))
        return QStringLiteral("n/a");
    // The magnitude picks the format while the signed value is printed, so -12.3 becomes "-12.30"
    // just as 12.3 becomes "12.30".
    const double a = std::fabs(v);
    if (a >= 1000)
        return QString::number(v, 'f', 0);
    if (a >= 100)
        return QString::number(v, 'f', 1);
    if (a >= 0.1)
        return QString::number(v, 'f', 2);
    // Two significant digits instead of two decimals, so that small per-message counts do not all
    // shrink to "0.00".
    return QString::number(v, 'g', 2);
}

// Copied word for word to the end of the written document. Nothing in it is computed, so a change
// to a contender, a window size, a workload or a figure has to be made here by hand too.
const char kMethod[] = R"(## How it is measured

Every figure comes from two fresh processes (`orvipc_bench` starts itself as the
receiver and as the sender), so peak RSS (`VmHWM`) is that of the run alone. The
contenders run interleaved (raw, raw bytes, hand-written, ZeroMQ, OrvIPC, raw, …) for
every workload and repetition; each figure is the median over the repetitions, and the
ratios are taken per repetition against the raw socket that builds messages and the
hand-written code of the same repetition (median, then min–max over the repetitions). A
ratio is the contender's figure divided by the reference's: above 1 is better for
messages/s and MB/s, worse for CPU, faults, calls, memory and latency.

- **Same bytes.** Every contender moves OrvIPC's frames: the big-endian length word, the
  frame key, the payload with type "bench", a 38-byte id and the content. The content is
  N characters whose first eight are the message's sequence number in hex; every
  receiver checks the type, the length and that every number is the next one, and counts
  what arrived. A missing, repeated, reordered or damaged message fails the run.
- **How each contender is written.**
  - *raw socket, messages* (the floor, and the reference of the ÷ raw column): blocking
    `read`s into a 256 KiB buffer from which the frames are taken; every frame becomes
    an owned message (`QString` type, `QByteArray` id, `QString` content) read field by
    field, as any message API must hand it over, and that message is checked. The sender
    holds the fields of its message, writes the next id and number into them in place
    and encodes each frame from them field by field into its write buffer; small frames
    are coalesced into blocking `write`s of up to 64 KiB (as Qt's write buffer and
    OrvIPC's sender batch them too), a larger frame is written from a buffer of its own.
    In the round trip the receiver encodes its answer again from the owned message.
  - *raw socket, bytes only* (a second floor, for moving the bytes): the same socket
    code, but the sender patches the number into one prebuilt frame and the receiver
    checks the digits in place in its read buffer and builds no message; the round trip
    sends the received bytes back. It measures the kernel and the copies, not the
    delivery of messages.
  - *hand-written Qt*: `QLocalServer`/`QLocalSocket` on the event-loop thread, as Qt's
    users write it: frames built with `QDataStream` (the payload first, then the frame),
    ids from a counter (written into 38 bytes so the frames have OrvIPC's size); the
    reader takes the length word and then the whole body with one `read` once
    `bytesAvailable()` holds it, and decodes it with `QDataStream`. The round trip
    waits in a nested `QEventLoop` with a timer, as `post` does.
  - *ZeroMQ*: `ipc://`, PUSH/PULL and REQ/REP, one zmq message per frame. The sender
    holds the fields of its message, writes the next id and number into them in place,
    and encodes them into the memory of a message made with `zmq_msg_init_size` (the
    same field-by-field encoder as the raw floor, no `QDataStream`); the receiver reads
    type, id and content from `zmq_msg_data` into owned strings and checks them.
  - *OrvIPC*: the receiver is an `OrvIPCLocalServer`, the sender an `OrvIPCLocalClient`
    that makes a new `OrvIPCData` (a new content string) for every message, as its API
    takes one; the round trip is `post(data, msecs)` against a server that sends each
    message back (same id).
- **Flow control.** A sender that may queue without bound would measure memory, not
  speed, so each does what a careful user does and keeps about 1 MiB in flight: the
  hand-written sender calls `waitForBytesWritten` while `bytesToWrite()` is above 1 MiB;
  the OrvIPC sender stops once the client's `queuedMessages()` reaches 1 MiB of frames
  (at least one) and goes on as soon as it is below that again (the client's
  `bytesWritten()`, or `queueDrained()`: the README's pattern); ZeroMQ gets a high-water
  mark of 1 MiB of frames (at least 1, at most its default of 1000 messages); the raw
  socket blocks in `write`.
- **Second thread.** The messages are made and sent on a second thread of the sender
  while its main thread runs the event loop. OrvIPC: `send` from that thread (it is
  thread-safe); at the same high-water mark that thread waits for `queueDrained()`.
  Hand-written: the thread builds each frame and hands it to the socket's thread with a
  queued call that writes it, and every 1 MiB waits there (blocking queued call) until
  the socket has written everything. ZeroMQ: the socket is handed to the thread (zmq
  sockets may change threads across a full barrier) and used there. Raw: n/a.
- **Clock and CPU.** The sender starts `CLOCK_MONOTONIC` (one clock for both processes)
  after a warm-up that the receiver has fully received, and the receiver stops it when
  the last message is in. CPU is user plus system time from `getrusage` of both
  processes over the measured part, per message (or per round trip). Minor page faults
  are the receiver's, per message.
- **Round trip.** p50 and p99 over the measured round trips, taken by the sender. It is
  measured twice: *unpinned*, where the scheduler places the two processes (on this
  virtual machine a wake-up across cores is slow, which pulls every ratio towards 1),
  and *pinned*, where both processes and all their threads run on one core (the
  driver narrows its own affinity mask to that core while it starts them, as `taskset`
  would, and a run fails unless both report a single-core mask). The pinned round trip
  runs once more with `QT_NO_GLIB=1` in both processes' environment, Qt's own event
  dispatcher instead of GLib's, an application's choice. The *request round trip*
  and the *pipelined requests* (64 in flight) use OrvIPC's `request()`, the next request
  sent from the `finished()` slot of one, against hand-written code that keeps its
  pending requests by id and writes the next one from `readyRead`; no nested loop on
  either side. *read/write calls*
  are the read- and write-family system calls of each process (`syscr` + `syscw` of
  `/proc/self/io`: `read`, `readv`, `write`, `writev`, also on the wake-up eventfd);
  `send`/`recv`/`sendmsg`/`recvmsg`, `poll` and `epoll_wait` are **not** counted there.
  ZeroMQ moves its data with `send`/`recv`, so its figure holds only the eventfd
  wake-ups between its I/O thread and the caller. *voluntary context switches*
  (`ru_nvcsw` of `getrusage`, all threads of the process) count how often a thread
  blocked, whatever the call it blocked in.
- **Large messages.** A 16 Mi-character content is 32 MiB, above the largest threshold
  from which glibc's `malloc` serves memory with a fresh `mmap` (32 MiB on 64-bit), so
  every owned string of that size arrives in new pages: about 8192 minor faults per
  message for any receiver that builds one, which the byte floor does not.
- **Receiver stalls.** After the warm-up the receiver stops reading for a few seconds
  while the sender sends 1 KiB-character messages without any flow control (ZeroMQ keeps
  its default high-water mark, the raw socket blocks): the sender's peak RSS.
- **Burst.** RSS growth is VmRSS when the sender's last 16-character message was out
  (sender) or in (receiver) minus VmRSS after the warm-up.
- **Message content size.** MB/s counts the content as UTF-16 (2 bytes per character),
  10^6 bytes per MB; RSS is in MiB.
)";

} // namespace

// One executable with two lives: with --child it plays a single role and returns that role's
// result, without it is the driver that starts such children. The driver returns 1 if any run
// failed or the document could not be written.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("OrvIPC against a raw socket, hand-written QLocalSocket code "
                                                    "and ZeroMQ, two processes each."));
    parser.addHelpOption();
    const QCommandLineOption repsOpt(QStringLiteral("reps"), QStringLiteral("repetitions (default 5)"),
                                     QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption scaleOpt(QStringLiteral("scale"),
                                      QStringLiteral("multiplies every message count (default 1)"),
                                      QStringLiteral("f"), QStringLiteral("1"));
    const QCommandLineOption stallOpt(QStringLiteral("stall-seconds"),
                                      QStringLiteral("how long the stalled receiver stops reading (default 3)"),
                                      QStringLiteral("s"), QStringLiteral("3"));
    const QCommandLineOption quickOpt(QStringLiteral("quick"),
                                      QStringLiteral("tiny counts, one repetition: proves every contender works"));
    const QCommandLineOption contendersOpt(QStringLiteral("contenders"),
                                           QStringLiteral("comma-separated subset of raw,rawbytes,qt,zmq,orvipc (raw: both raw rows)"),
                                           QStringLiteral("list"));
    const QCommandLineOption workloadsOpt(QStringLiteral("workloads"),
                                          QStringLiteral("comma-separated subset of t16,t1k,t64k,t1m,t4m,t16m,m16,m1k,rt16,rt16p,rt16q,rq16,pl16,stall"),
                                          QStringLiteral("list"));
    const QCommandLineOption docOpt(QStringLiteral("write-doc"), QStringLiteral("also write the results there"),
                                    QStringLiteral("file"));
    // the roles of the two child processes
    const QCommandLineOption childOpt(QStringLiteral("child"), QStringLiteral("internal"), QStringLiteral("role"));
    const QCommandLineOption contenderOpt(QStringLiteral("contender"), QStringLiteral("internal"), QStringLiteral("c"));
    const QCommandLineOption kindOpt(QStringLiteral("kind"), QStringLiteral("internal"), QStringLiteral("k"));
    const QCommandLineOption charsOpt(QStringLiteral("chars"), QStringLiteral("internal"), QStringLiteral("n"));
    const QCommandLineOption countOpt(QStringLiteral("count"), QStringLiteral("internal"), QStringLiteral("n"));
    const QCommandLineOption warmOpt(QStringLiteral("warm"), QStringLiteral("internal"), QStringLiteral("n"));
    const QCommandLineOption stallMsOpt(QStringLiteral("stall-ms"), QStringLiteral("internal"), QStringLiteral("ms"));
    const QCommandLineOption nameOpt(QStringLiteral("name"), QStringLiteral("internal"), QStringLiteral("name"));
    const QCommandLineOption ioOpt(QStringLiteral("io-ms"), QStringLiteral("internal"), QStringLiteral("ms"));
    for (const QCommandLineOption *o : {&childOpt, &contenderOpt, &kindOpt, &charsOpt, &countOpt, &warmOpt,
                                        &stallMsOpt, &nameOpt, &ioOpt}) {
        // A copy, because the listed options are const and the flag has to be set before the
        // option is added. With Qt older than 5.8 the internal options simply show up in --help.
        QCommandLineOption hidden = *o;
#if QT_VERSION >= QT_VERSION_CHECK(5, 8, 0)
        hidden.setFlags(QCommandLineOption::HiddenFromHelp);
#endif
        parser.addOption(hidden);
    }
    parser.addOptions({repsOpt, scaleOpt, stallOpt, quickOpt, contendersOpt, workloadsOpt, docOpt});
    // Prints the help or an error for an unknown option and ends the process by itself, so every
    // option has to be added before this call.
    parser.process(app);

    if (parser.isSet(childOpt)) {
        ChildArgs a;
        a.contender = parser.value(contenderOpt);
        const QString k = parser.value(kindOpt);
        // The counterpart of kindName(), with Throughput for every word that is not listed.
        a.kind = k == QLatin1String("mt")      ? Kind::Threaded
                 : k == QLatin1String("rt")    ? Kind::RoundTrip
                 : k == QLatin1String("stall") ? Kind::Stall
                 : k == QLatin1String("rq")    ? Kind::Request
                 : k == QLatin1String("pl")    ? Kind::Pipelined
                                               : Kind::Throughput;
        a.chars = parser.value(charsOpt).toInt();
        a.count = parser.value(countOpt).toLongLong();
        a.warm = parser.value(warmOpt).toLongLong();
        a.stallMs = parser.value(stallMsOpt).toInt();
        a.name = parser.value(nameOpt);
        // The driver hands down its own time-out, so both sides give up on the same scale. An
        // absent or unreadable value parses as 0 and is raised to one second.
        ioTimeoutMs = std::max(1000, parser.value(ioOpt).toInt());
        // A warm-up of 0 is refused because receivers such as the ZeroMQ one announce "warm" on
        // reaching the last warm-up message: with none, the driver would wait for that line until
        // it timed out.
        if (a.chars < 8 || a.count < 1 || a.warm < 1 || a.name.isEmpty())
            fail("bad child arguments");
        return runChild(parser.value(childOpt), a);
    }

    const bool quick = parser.isSet(quickOpt);
    // --quick wins over --reps and --scale. Input that does not parse counts as 0 and is lifted to
    // the lower limit.
    const int reps = quick ? 1 : std::max(1, parser.value(repsOpt).toInt());
    const double scale = quick ? 0.002 : std::max(1e-6, parser.value(scaleOpt).toDouble());
    const int stallMs = quick ? 200 : int(parser.value(stallOpt).toDouble() * 1000);
    // Scales a full count but keeps a minimum for each workload. With --quick, 1000000 messages
    // become 2000, while 20 become 0.04, cut to 0 and then raised to the minimum of 1.
    auto count = [&](qint64 full, qint64 least) { return std::max<qint64>(least, qint64(double(full) * scale)); };
    // The values follow the order of Workload's members; the last two flags are false where they
    // are left out. This is the order in which the workloads run, whereas the table follows the
    // order of the figures.
    const QList<Workload> allWorkloads = {
        {QStringLiteral("t16"), QStringLiteral("one-way, 16 ch"), Kind::Throughput, 16, count(1000000, 200), 1000},
        {QStringLiteral("t1k"), QStringLiteral("one-way, 1 Ki ch"), Kind::Throughput, 1024, count(100000, 100), 500},
        {QStringLiteral("t64k"), QStringLiteral("one-way, 64 Ki ch"), Kind::Throughput, 65536, count(5000, 10), 20},
        {QStringLiteral("t1m"), QStringLiteral("one-way, 1 Mi ch"), Kind::Throughput, 1 << 20, count(300, 3), 3},
        {QStringLiteral("t4m"), QStringLiteral("one-way, 4 Mi ch"), Kind::Throughput, 4 << 20, count(60, 2), 2},
        {QStringLiteral("t16m"), QStringLiteral("one-way, 16 Mi ch"), Kind::Throughput, 16 << 20, count(20, 1), 1},
        {QStringLiteral("m16"), QStringLiteral("second thread, 16 ch"), Kind::Threaded, 16, count(200000, 200), 1000},
        {QStringLiteral("m1k"), QStringLiteral("second thread, 1 Ki ch"), Kind::Threaded, 1024, count(100000, 100), 500},
        {QStringLiteral("rt16"), QStringLiteral("round trip, 16 ch, unpinned"), Kind::RoundTrip, 16, count(20000, 50), 200},
        {QStringLiteral("rt16p"), QStringLiteral("round trip, 16 ch, pinned to one core"), Kind::RoundTrip, 16,
         count(20000, 50), 200, true},
        {QStringLiteral("rt16q"), QStringLiteral("round trip, 16 ch, pinned, QT_NO_GLIB=1"), Kind::RoundTrip, 16,
         count(20000, 50), 200, true, true},
        {QStringLiteral("rq16"), QStringLiteral("request round trip, 16 ch, pinned"), Kind::Request, 16,
         count(20000, 50), 200, true},
        {QStringLiteral("pl16"), QStringLiteral("pipelined requests, 64 in flight, 16 ch"), Kind::Pipelined, 16,
         count(200000, 200), 1000},
        {QStringLiteral("stall"), QStringLiteral("receiver stalls, 1 Ki ch"), Kind::Stall, 1024, count(20000, 100), 100},
    };
    // This order decides both how the runs are interleaved and how the rows of a figure are
    // sorted. The keys "raw" and "qt" are looked up again below as the references of the two ratio
    // columns.
    QList<Contender> allContenders = {{QStringLiteral("raw"), QStringLiteral("raw socket, messages")},
                                      {QStringLiteral("rawbytes"), QStringLiteral("raw socket, bytes only")},
                                      {QStringLiteral("qt"), QStringLiteral("hand-written Qt")}};
#ifdef ORVIPC_BENCH_ZMQ
    allContenders.append({QStringLiteral("zmq"), QStringLiteral("ZeroMQ")});
#else
    std::printf("note: built without libzmq (pkg-config libzmq not found): the ZeroMQ contender is skipped\n");
#endif
    allContenders.append({QStringLiteral("orvipc"), QStringLiteral("OrvIPC")});

    // "raw" picks both raw rows, "rawbytes" the byte floor alone
    auto pick = [](const QString &list, const QString &key) {
        // An empty list selects everything, and a name that matches nothing is ignored. The test
        // is used for workloads too, where the extra rule for "raw" has no effect, as no workload
        // has the key "rawbytes".
        const QStringList keys = list.split(QLatin1Char(','));
        return list.isEmpty() || keys.contains(key)
            || (key == QLatin1String("rawbytes") && keys.contains(QStringLiteral("raw")));
    };
    QList<Workload> workloads;
    for (const Workload &w : allWorkloads)
        if (pick(parser.value(workloadsOpt), w.key))
            workloads.append(w);
    QList<Contender> contenders;
    for (const Contender &c : allContenders)
        if (pick(parser.value(contendersOpt), c.key))
            contenders.append(c);

    // Made before any child is started, so it holds the driver's full mask.
    const Cores cores;
    // results[workload][contender][field] = one value per repetition (NaN when not run)
    QMap<QString, QMap<QString, QMap<QByteArray, std::vector<double>>>> results;
    // One text for each failed run. It feeds the document, the closing list and the exit code,
    // while the remaining runs carry on.
    QStringList errors;
    // Set before the first run, because runOnce() uses this global for its own waits and also
    // passes it to the children.
    if (quick)
        ioTimeoutMs = 5000;
    const int runTimeoutMs = quick ? 15000 : 600000;
    // Contenders are the innermost loop, so a machine that slows down over time affects
    // neighbouring runs alike. The ratios rely on this, as they compare runs of the same
    // repetition.
    for (int rep = 0; rep < reps; ++rep) {
        for (const Workload &w : workloads) {
            for (const Contender &c : contenders) {
                // Covers both raw rows. A combination skipped here gets no entry in results, so
                // the table omits it instead of showing it as failed.
                if (w.kind == Kind::Threaded && c.key.startsWith(QLatin1String("raw")))
                    continue;
                // requests without a nested loop: OrvIPC's and the same by hand
                if ((w.kind == Kind::Request || w.kind == Kind::Pipelined) && c.key != QLatin1String("qt")
                    && c.key != QLatin1String("orvipc"))
                    continue;
                // The carriage return lets each line overwrite the one before, and the padding
                // covers what a longer label left. It goes to stderr so that stdout can be
                // redirected as a clean table.
                std::fprintf(stderr, "rep %d/%d  %-24s %-16s\r", rep + 1, reps, qPrintable(w.label),
                             qPrintable(c.label));
                QString error;
                const Fields f = runOnce(c, w, cores, stallMs, error, runTimeoutMs);
                // The empty map also makes the two loops below do nothing, so a failed repetition
                // stores no values.
                if (f.isEmpty()) {
                    errors.append(error);
                    std::fprintf(stderr, "\nFAILED: %s\n", qPrintable(error));
                }
                // Gives each field one slot per repetition, filled with NaN, before the value is
                // stored. If the second of five runs fails, index 1 stays NaN and the later values
                // keep their places, which ratioCell needs to pair them up. Later repetitions find
                // the size already right and change nothing.
                for (auto it = f.begin(); it != f.end(); ++it)
                    results[w.key][c.key][it.key()].resize(size_t(reps), NAN);
                for (auto it = f.begin(); it != f.end(); ++it)
                    results[w.key][c.key][it.key()][size_t(rep)] = it.value();
            }
        }
    }
    std::fprintf(stderr, "\n");

    // The order here and in the additions below is the order of the table's row groups. Each entry
    // gives a workload key, a field of runOnce(), the text of the figure column and whether ratios
    // are shown.
    const QList<Figure> figures = {
        {QStringLiteral("t16"), "msgs", QStringLiteral("messages/s"), true},
        {QStringLiteral("t16"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("t16"), "hwm", QStringLiteral("peak RSS MiB, both"), true},
        {QStringLiteral("t16"), "faults", QStringLiteral("minor faults per message, receiver"), true},
        {QStringLiteral("t16"), "growS", QStringLiteral("RSS growth MiB after the burst, sender"), false},
        {QStringLiteral("t16"), "growR", QStringLiteral("RSS growth MiB after the burst, receiver"), false},
        {QStringLiteral("t1k"), "msgs", QStringLiteral("messages/s"), true},
        {QStringLiteral("t1k"), "mbs", QStringLiteral("MB/s of content"), true},
        {QStringLiteral("t1k"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("t1k"), "hwm", QStringLiteral("peak RSS MiB, both"), true},
        {QStringLiteral("t1k"), "faults", QStringLiteral("minor faults per message, receiver"), true},
    };
    QList<Figure> allFigures = figures;
    for (const char *key : {"t64k", "t1m", "t4m", "t16m"}) {
        allFigures.append({QLatin1String(key), "mbs", QStringLiteral("MB/s of content"), true});
        allFigures.append({QLatin1String(key), "cpu", QStringLiteral("CPU µs per message, both"), true});
        allFigures.append({QLatin1String(key), "hwm", QStringLiteral("peak RSS MiB, both"), true});
        allFigures.append({QLatin1String(key), "faults", QStringLiteral("minor faults per message, receiver"), true});
    }
    allFigures += QList<Figure>{
        {QStringLiteral("m16"), "msgs", QStringLiteral("messages/s"), true},
        {QStringLiteral("m16"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("m1k"), "msgs", QStringLiteral("messages/s"), true},
        {QStringLiteral("m1k"), "mbs", QStringLiteral("MB/s of content"), true},
        {QStringLiteral("m1k"), "cpu", QStringLiteral("CPU µs per message, both"), true},
    };
    // The same seven figures for the three placements of one workload, so their rows can be
    // compared directly.
    for (const char *key : {"rt16", "rt16p", "rt16q"}) {
        allFigures.append({QLatin1String(key), "p50", QStringLiteral("p50 µs"), true});
        allFigures.append({QLatin1String(key), "p99", QStringLiteral("p99 µs"), true});
        allFigures.append({QLatin1String(key), "cpu", QStringLiteral("CPU µs per round trip, both"), true});
        allFigures.append({QLatin1String(key), "rwS", QStringLiteral("read/write calls per round trip, sender"), false});
        allFigures.append({QLatin1String(key), "rwR", QStringLiteral("read/write calls per round trip, receiver"), false});
        allFigures.append(
            {QLatin1String(key), "vcswS", QStringLiteral("voluntary context switches per round trip, sender"), false});
        allFigures.append(
            {QLatin1String(key), "vcswR", QStringLiteral("voluntary context switches per round trip, receiver"), false});
    }
    allFigures.append({QStringLiteral("rq16"), "p50", QStringLiteral("p50 µs"), true});
    allFigures.append({QStringLiteral("rq16"), "p99", QStringLiteral("p99 µs"), true});
    allFigures.append({QStringLiteral("rq16"), "cpu", QStringLiteral("CPU µs per round trip, both"), true});
    allFigures.append({QStringLiteral("pl16"), "msgs", QStringLiteral("requests/s"), true});
    allFigures.append({QStringLiteral("pl16"), "cpu", QStringLiteral("CPU µs per request, both"), true});
    allFigures.append({QStringLiteral("stall"), "hwmS", QStringLiteral("peak RSS MiB, sender"), true});

    // Divides repetition by repetition and then takes the median of the ratios, not the ratio of
    // the medians. Values 200, 300, 250 against 100, 100, 125 give 2, 3, 2 and so "2.00
    // (2.00–3.00)", where the medians alone would give 250 / 100 = 2.5.
    auto ratioCell = [&](const std::vector<double> &v, const std::vector<double> &ref) {
        std::vector<double> r;
        // Pairs by index and leaves out a repetition in which either side failed or the reference
        // is 0. If the reference contender was not selected, ref is empty and the cell becomes
        // "n/a".
        for (size_t i = 0; i < v.size() && i < ref.size(); ++i)
            if (!std::isnan(v[i]) && !std::isnan(ref[i]) && ref[i] > 0)
                r.push_back(v[i] / ref[i]);
        if (r.empty())
            return QStringLiteral("n/a");
        return QStringLiteral("%1 (%2–%3)").arg(number(median(r)), number(*std::min_element(r.begin(), r.end())),
                                               number(*std::max_element(r.begin(), r.end())));
    };
    QString table;
    table += QStringLiteral("| workload | figure | contender | median | min–max | ÷ raw messages | ÷ hand-written Qt |\n");
    table += QStringLiteral("|---|---|---|---:|---:|---:|---:|\n");
    for (const Figure &fig : allFigures) {
        const auto wit = std::find_if(workloads.begin(), workloads.end(),
                                      [&](const Workload &w) { return w.key == fig.workload; });
        // The figure belongs to a workload that --workloads left out.
        if (wit == workloads.end())
            continue;
        // value() returns a default without adding an entry, as the [] used while collecting would
        // do. The references below likewise turn out empty when raw or qt has no data.
        const auto &byContender = results.value(fig.workload);
        const std::vector<double> raw = byContender.value(QStringLiteral("raw")).value(fig.field);
        const std::vector<double> hand = byContender.value(QStringLiteral("qt")).value(fig.field);
        for (const Contender &c : contenders) {
            if (!byContender.contains(c.key))
                continue;
            // Only the repetitions that succeeded, for the median and the range, neither of which
            // can cope with NaN.
            std::vector<double> v;
            for (double x : byContender.value(c.key).value(fig.field))
                if (!std::isnan(x))
                    v.push_back(x);
            if (v.empty())
                continue;
            // The same values with the NaN gaps kept. The ratios need this one, because dropping a
            // failed repetition would shift the later values against those of the reference.
            const std::vector<double> all = byContender.value(c.key).value(fig.field);
            const bool isOrv = c.key == QLatin1String("orvipc");
            const QString name = isOrv ? QStringLiteral("**OrvIPC**") : c.label;
            // A contender gets a dash in the column where it would be divided by itself. The eight
            // strings go into a single arg() call, which fills in all places at once, so a '%'
            // inside a label could not be taken for a placeholder.
            table += QStringLiteral("| %1 | %2 | %3 | %4 | %5–%6 | %7 | %8 |\n")
                         .arg(wit->label, fig.label, name, number(median(v)),
                              number(*std::min_element(v.begin(), v.end())),
                              number(*std::max_element(v.begin(), v.end())),
                              fig.ratios && c.key != QLatin1String("raw") ? ratioCell(all, raw) : QStringLiteral("—"),
                              fig.ratios && c.key != QLatin1String("qt") ? ratioCell(all, hand) : QStringLiteral("—"));
        }
    }
    const QString limits = socketLimits();
    const QString pinning = cores.pinned >= 0
        ? QStringLiteral("the pinned round trip ran both processes on core %1 (of the allowed cores %2)")
              .arg(cores.pinned).arg(cores.describe())
        : QStringLiteral("the affinity mask could not be read: the pinned round trip ran unpinned");
    std::printf("%s\nsocket buffers of this machine:\n%s\n%s\n", table.toUtf8().constData(),
                limits.toUtf8().constData(), pinning.toUtf8().constData());

    if (parser.isSet(docOpt)) {
        QString cpu;
        QFile info(QStringLiteral("/proc/cpuinfo"));
        if (info.open(QIODevice::ReadOnly)) {
            // The first match is enough, since the file repeats the line for each logical core.
            // Processors whose entry has no such line end up as "unknown CPU".
            for (const QByteArray &l : info.readAll().split('\n'))
                if (l.startsWith("model name")) {
                    cpu = QString::fromUtf8(l.mid(l.indexOf(':') + 1).trimmed());
                    break;
                }
        }
        const QStringList shown = QCoreApplication::arguments();   // as typed, argv[0] included
        QString counts;
        for (const Workload &w : workloads)
            counts += QStringLiteral("%1: %2 messages after %3 of warm-up; ").arg(w.label).arg(w.count).arg(w.warm);
        // Removes the "; " after the last workload; with no workload selected the string is empty
        // and stays so.
        counts.chop(2);
        QString doc;
        doc += QStringLiteral("# Benchmarks\n\n");
        doc += QStringLiteral("Written by `bench/orvipc_bench`; rerun it to measure your own machine.\n\n");
        doc += QStringLiteral("- machine: %1, %2 logical cores (shared with other work)\n")
                   .arg(cpu.isEmpty() ? QStringLiteral("unknown CPU") : cpu)
                   .arg(QThread::idealThreadCount());
        doc += QStringLiteral("- date: %1\n").arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        doc += QStringLiteral("- Qt %1; %2 repetitions, interleaved\n").arg(QLatin1String(qVersion())).arg(reps);
        doc += QStringLiteral("- command: `%1`\n").arg(shown.join(QLatin1Char(' ')));
        // Divided as floating point, so the 200 ms of --quick appear as 0.2 s and not as 0.
        doc += QStringLiteral("- counts: %1; the stalled receiver stops for %2 s\n").arg(counts).arg(stallMs / 1000.0);
        doc += QStringLiteral("- %1\n\n").arg(pinning);
        if (!errors.isEmpty())
            doc += QStringLiteral("Failed runs (left out of the figures): %1\n\n").arg(errors.join(QStringLiteral("; ")));
        doc += table;
        doc += QStringLiteral("\n## Socket buffers of this machine\n\n");
        doc += QStringLiteral("What the kernel allows and what a fresh Unix-domain socket gets (no contender sets "
                              "`SO_SNDBUF` or `SO_RCVBUF`; ZeroMQ leaves them at the system's default):\n\n");
        doc += limits;
        doc += QLatin1Char('\n');
        // The text contains characters outside ASCII, such as the division sign and the dashes, so
        // it is read as UTF-8, the encoding in which the document is written.
        doc += QString::fromUtf8(kMethod);
        QFile out(parser.value(docOpt));
        // Opening a file does not create its directory, so a path into a new one is prepared
        // first.
        QDir().mkpath(QFileInfo(out).absolutePath());
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(doc.toUtf8()) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value(docOpt)));
            return 1;
        }
    }
    // By now the table, and the document if asked for, have been written from the runs that
    // worked. A failure changes the exit code and adds this list but does not throw the other
    // figures away.
    if (!errors.isEmpty()) {
        // The type of size() differs between Qt 5 and Qt 6; the cast makes it fit the format with
        // either.
        std::printf("\n%lld run(s) failed:\n", qlonglong(errors.size()));
        for (const QString &e : errors)
            std::printf("  %s\n", qPrintable(e));
        return 1;
    }
    return 0;
}
