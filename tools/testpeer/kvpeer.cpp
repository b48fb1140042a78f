// kvpeer: runs a test peer script (see README.md) against one client on loopback.
//
//   kvpeer SCRIPT_FILE
//
// Exit codes: 0 every command done, 1 bad command line or script, 2 the peer could not listen,
// 3 an expectation was not met or a send failed.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/testpeer/testpeer.h"

namespace {

using namespace kovenet::testpeer;

enum Exit : int { kOk = 0, kUsage = 1, kSetup = 2, kFailed = 3 };

// A command without bytes accepts any write data; with bytes the data must be equal in length and
// content.
bool SameData(const PeerRecord& r, const ScriptCommand& c)
{
    return !c.hasBytes || r.data == c.bytes;
}

// Runs the commands in script order and returns at the first one that fails; only reaching the end
// stops the peer and returns kOk.
int Run(const std::vector<ScriptCommand>& script)
{
    TestPeer peer;
    // Every peer event goes to stdout with a newline added when missing, flushed at once so a
    // program reading the pipe sees each line as it happens.
    peer.onEvent = [](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        if (text.empty() || text.back() != '\n')
            std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    bool listening = false;
    // Because the cursor is left at the matching index rather than past it, a later expectation
    // can still match another record of that same block.
    size_t cursor = 0;  // expectations look at this block and later ones
    // Counts the expect closed commands so far: the Nth one waits until N closures in total have
    // been seen.
    int closuresExpected = 0;
    for (const ScriptCommand& c : script) {
        // Failures go to stdout with the script line, so a caller reading the output can tell
        // which command was not met.
        auto failed = [&](const std::string& why) {
            std::fprintf(stdout, "kvpeer: line %d: %s\n", c.line, why.c_str());
            std::fflush(stdout);
            return kFailed;
        };
        // Listen and sleep are handled before the listening check, so a script may sleep before it
        // listens; a second listen fails.
        if (c.verb == Verb::Listen) {
            if (listening)
                return failed("already listening");
            PeerOptions o;
            o.transport = c.transport;
            o.address = c.address;
            // The number is cut to 16 bits; the line printed below shows peer.Port() rather than
            // this number.
            o.port = static_cast<uint16_t>(c.number);
            std::string error;
            // A peer that cannot start ends the run with kSetup, not kFailed.
            if (!peer.Start(o, &error)) {
                std::fprintf(stdout, "kvpeer: line %d: %s\n", c.line, error.c_str());
                return kSetup;
            }
            listening = true;
            std::fprintf(stdout, "listening %s %s:%u\n", c.transport == Transport::Tcp ? "tcp" : "udp",
                         c.address.c_str(), peer.Port());
            std::fflush(stdout);
            continue;
        }
        if (c.verb == Verb::Sleep) {
            Sleep(c.number);
            continue;
        }
        // Every other verb needs a started peer; a script whose first command is accept ends with
        // kFailed and "listen first".
        if (!listening)
            return failed("listen first");
        switch (c.verb) {
        case Verb::Accept:
            // With a client already connected the target is the current count, so accept does not
            // wait for a new client; otherwise it needs one more connection, e.g. 0 served and
            // none connected waits for the first.
            if (!peer.WaitConnections(peer.Connections() + (peer.Connected() ? 0 : 1), c.timeoutMs))
                return failed("no client connected");
            break;
        case Verb::ExpectIdent:
        case Verb::ExpectRead:
        case Verb::ExpectWrite: {
            // The predicate for this verb: ident matches type 0x1002 only, read needs any read
            // type with offset number and size number2, write needs type 2, offset number and the
            // data rule of SameData.
            auto match = [&](const PeerRecord& r) {
                if (c.verb == Verb::ExpectIdent)
                    return r.type == 0x1002;
                if (c.verb == Verb::ExpectRead)
                    return r.IsRead() && r.offset == c.number && r.size == c.number2;
                return r.type == 2 && r.offset == c.number && SameData(r, c);
            };
            // A negative index means no matching record arrived within timeoutMs.
            const int at = peer.WaitForRecord(cursor, match, c.timeoutMs);
            if (at < 0)
                return failed("expected record not received");
            cursor = static_cast<size_t>(at);
            break;
        }
        case Verb::ExpectBlocks:
            if (!peer.WaitBlocks(c.number, c.timeoutMs))
                return failed("only " + std::to_string(peer.BlockCount()) + " blocks received");
            break;
        case Verb::ExpectClosed:
            if (!peer.WaitClosures(++closuresExpected, c.timeoutMs))
                return failed("the client did not close the connection");
            break;
        case Verb::SendData: {
            std::string error;
            // SendData may fail without giving text; a fixed message is used then.
            if (!peer.SendData(c.items, &error))
                return failed(error.empty() ? "send failed (no client, or silent)" : error);
            break;
        }
        case Verb::SendEvent:
            // number and number2 are cut to 16 bits as the event's code and state.
            if (!peer.SendEvent(static_cast<uint16_t>(c.number), static_cast<uint16_t>(c.number2)))
                return failed("send failed (no client, or silent)");
            break;
        case Verb::SendRaw:
            if (!peer.SendRaw(c.bytes))
                return failed("send failed (no client, or silent)");
            break;
        case Verb::Close:
            peer.Close();
            break;
        case Verb::Reset:
            peer.Reset();
            break;
        case Verb::SetAuto:
            peer.SetAutoServe(c.on);
            break;
        case Verb::SetImage:
            peer.SetImage(c.number, c.bytes);
            break;
        case Verb::SetReading:
            peer.SetReading(c.on);
            break;
        case Verb::SetSilent:
            peer.SetSilent(c.on);
            break;
        case Verb::SetBroadcast:
            peer.SetBroadcast(c.on);
            break;
        case Verb::SetBadSum:
            peer.SetBadSum(c.on);
            break;
        case Verb::SetSequence:
            peer.SetSequence(c.number);
            break;
        // Listen and Sleep never reach this switch; any other verb does nothing.
        default:
            break;
        }
    }
    peer.Stop();
    return kOk;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvpeer SCRIPT_FILE   (commands: see tools/testpeer/README.md)\n");
        return kUsage;
    }
    // Binary mode keeps the script's bytes as they are, with no line-end translation.
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "kvpeer: cannot open %s\n", argv[1]);
        return kUsage;
    }
    std::stringstream text;
    text << f.rdbuf();
    std::vector<ScriptCommand> script;
    std::string error;
    // The whole script is parsed before any command runs, so a bad line anywhere ends with kUsage
    // before the peer listens.
    if (!ParseScript(text.str(), script, error)) {
        std::fprintf(stderr, "kvpeer: %s: %s\n", argv[1], error.c_str());
        return kUsage;
    }
    return Run(script);
}
