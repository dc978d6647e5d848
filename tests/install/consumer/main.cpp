// Built against the installed package only: checks that the public headers stand on
// their own and that the library links and runs.
#include <OrvIPC/OrvIPCData.h>

#include <cstdio>

int main()
{
    OrvIPCData message(QStringLiteral("ping"), QStringLiteral("hello"));
    OrvIPCData decoded(message.serialization(), nullptr);
    if (decoded.id != message.id || decoded.content != message.content) {
        std::puts("round trip failed");
        return 1;
    }
    std::printf("round trip ok, %d payload bytes\n", int(message.serialization().size()));
    return 0;
}
