// Sample settings files (every key Kovelon and Kovehub read, with the values they write back),
// made by running their own settings code against a recording profile, so they cannot drift.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/client_settings.h"
#include "server/config.h"

namespace {

// One setting as the recording saw it. A key that is neither written nor removed prints commented
// out in the sample.
struct Key {
    std::string section;
    std::string name;
    bool written = false;  // the program writes this value back: the default in force
    bool removed = false;  // an old key the program deletes from the file
    std::string value;
};

// Keys in the order the program first touches them, grouped by section in that order.
struct Recorder {
    // In the order keys were first touched, which both output modes keep; Touch finds an existing
    // key before adding one, so no key appears twice.
    std::vector<Key> keys;
    // Empty during the plain run. ClientPut and ServerStore record write-backs only while it is
    // empty.
    std::map<std::string, std::string> answers;  // "Section/Key" -> value a scenario sets

    // Linear search on exact section and name. A key touched again in a later run keeps its first
    // place and the value recorded for it; a new key goes at the end.
    Key& Touch(const std::string& section, const std::string& name)
    {
        for (Key& k : keys)
            if (k.section == section && k.name == name)
                return k;
        keys.push_back(Key{section, name, false, false, {}});
        return keys.back();
    }
    // Null when the current scenario sets nothing for this key.
    const std::string* Answer(const std::string& section, const std::string& name) const
    {
        auto it = answers.find(section + "/" + name);
        return it == answers.end() ? nullptr : &it->second;
    }
};

// Profile read callback for the client settings code. It records the key, then returns false
// unless the scenario sets a value, so the caller keeps its default; a set value is copied,
// truncated to size.
bool ClientGet(void* ctx, const char* section, const char* key, char* value, size_t size)
{
    Recorder& r = *static_cast<Recorder*>(ctx);
    r.Touch(section, key);
    const std::string* a = r.Answer(section, key);
    if (a == nullptr || size == 0)
        return false;
    std::snprintf(value, size, "%s", a->c_str());
    return true;
}

// A null value means the settings code is deleting the key, so it is recorded as removed rather
// than written.
void ClientPut(void* ctx, const char* section, const char* key, const char* value)
{
    Recorder& r = *static_cast<Recorder*>(ctx);
    Key& k = r.Touch(section, key);
    if (r.answers.empty()) {  // only the plain run's write-back shows the defaults
        k.written = value != nullptr;
        k.removed = value == nullptr;
        k.value = value ? value : "";
    }
}

// The same recording behind the server's settings interface: Set marks a key written and Remove
// marks it removed, each only during the plain run.
struct ServerStore : kovenet::server::SettingsStore {
    Recorder& r;
    explicit ServerStore(Recorder& rec) : r(rec) {}
    bool Get(const char* section, const char* key, std::string& value) override
    {
        r.Touch(section, key);
        const std::string* a = r.Answer(section, key);
        if (a == nullptr)
            return false;
        value = *a;
        return true;
    }
    void Set(const char* section, const char* key, const std::string& value) override
    {
        Key& k = r.Touch(section, key);
        if (r.answers.empty()) {
            k.written = true;
            k.value = value;
        }
    }
    void Remove(const char* section, const char* key) override
    {
        Key& k = r.Touch(section, key);
        if (r.answers.empty())
            k.removed = true;
    }
};

// Runs the client's reads in a fixed order, with the config write-back right after the config
// read, so keys get their first-touch positions in that order.
void RunClient(Recorder& r)
{
    using namespace kovenet::client;
    kovenet::client::ProfileIo io;
    io.ctx = &r;
    io.get = ClientGet;
    io.put = ClientPut;
    ClientSettings s;
    ReadConfigSettings(io, s);
    WriteBackConfigSettings(io, s);
    ReadUserSettings(io, s);
    ReadDisplaySettings(io, s);
    ReadCreationSettings(io, s);
    ReadFocusSettings(io, s);
    ReadPlacementSettings(io, s);
    ReadInputSettings(io, s);
}

void RunServer(Recorder& r)
{
    // The result is ignored: only the keys touched matter here.
    ServerStore store(r);
    (void)kovenet::server::LoadConfigValues(store);
}

// Every key read in the plain run, then in runs whose values open the reads that depend on
// another key (ServerNode is read only with Protocol=SPX).
Recorder Record(bool client)
{
    Recorder r;
    // The empty scenario must come first. It is the only run whose write-backs are recorded, and
    // it fixes the order of every key it touches.
    const std::vector<std::map<std::string, std::string>> scenarios = {
        {},
        {{"Config/Protocol", "SPX"}},
    };
    for (const auto& answers : scenarios) {
        r.answers = answers;
        // Keys reached only under SPX are appended after all plain-run keys; PrintSample regroups
        // them by section.
        client ? RunClient(r) : RunServer(r);
    }
    return r;
}

// ASCII only, used for matching key names without regard to case.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Markdown to plain text: links keep their words; backticks, stars and escapes go.
std::string Plain(const std::string& md)
{
    std::string out;
    for (size_t i = 0; i < md.size(); ++i) {
        const char c = md[i];
        if (c == '`' || c == '*')
            continue;
        // Example: "[Port](#port)" becomes "Port". The "[" is dropped because "](" comes before
        // any later space, and at "]" the index jumps to the closing parenthesis, so the link
        // target is skipped.
        if (c == ']' && i + 1 < md.size() && md[i + 1] == '(') {
            const size_t close = md.find(')', i);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        if (c == '[' && md.find("](", i) != std::string::npos && md.find("](", i) < md.find(' ', i + 1))
            continue;
        out += c;
    }
    // Trims spaces at both ends; a string of only spaces gives an empty result.
    const size_t first = out.find_first_not_of(' ');
    const size_t last = out.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

// Key -> "default; values; meaning" from the tables of one file's chapter of docs/settings.md
// (rows "| `Key`, `Key2` | default | values | meaning |", a key possibly after "[Section] ").
std::map<std::string, std::string> DocumentedKeys(const std::string& docsPath, const std::string& file)
{
    std::map<std::string, std::string> keys;
    std::ifstream in(docsPath);
    std::string line;
    // True only between the exact heading "## Kovelon.ini" (or the Kovehub one) and the next "## "
    // heading.
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            inside = line == "## " + file;
        if (!inside || line.rfind("| `", 0) != 0)
            continue;
        std::vector<std::string> cells;
        std::string cell;
        bool code = false;
        // Starts at 1 to skip the row's leading bar. Bars inside backticks stay in the cell, and
        // text after the last bar is dropped.
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '`')
                code = !code;
            if (line[i] == '|' && !code) {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        // Rows lacking any of the key, default, values and meaning cells are skipped.
        if (cells.size() < 4)
            continue;
        std::string text = Plain(cells[3]);
        if (!text.empty() && text.back() != '.')
            text += '.';
        text += " Default: " + Plain(cells[1]) + ".";
        // The values part is left out when its cell is empty.
        if (!Plain(cells[2]).empty())
            text += " Values: " + Plain(cells[2]) + ".";
        // Each backticked name in the first cell gets the same text, so "`Port`, `Port2`" maps
        // both keys.
        for (size_t at = cells[0].find('`'); at != std::string::npos; at = cells[0].find('`', at)) {
            const size_t end = cells[0].find('`', at + 1);
            if (end == std::string::npos)
                break;
            std::string name = cells[0].substr(at + 1, end - at - 1);
            const size_t bracket = name.find("] ");
            // Drops a "[Section] " prefix, so "[User] Log" is stored as "log".
            if (bracket != std::string::npos)
                name = name.substr(bracket + 2);
            // emplace keeps the first row for a key that is named twice.
            keys.emplace(Lower(name), text);
            at = end + 1;
        }
    }
    return keys;
}

// Comment lines of at most about 90 columns.
void PrintComment(const std::string& text)
{
    // Words are kept whole. A line breaks before it would pass 90 columns unless it holds only
    // ";", so an overlong word gets a line of its own.
    std::istringstream words(text);
    std::string word, line = ";";
    while (words >> word) {
        if (line.size() + 1 + word.size() > 90 && line.size() > 1) {
            std::printf("%s\r\n", line.c_str());
            line = ";";
        }
        line += " " + word;
    }
    if (line.size() > 1)
        std::printf("%s\r\n", line.c_str());
}

void PrintSample(const Recorder& r, const char* program, const char* version, const std::string& docsPath)
{
    // Without a docs path, keys print with no descriptions.
    const std::map<std::string, std::string> docs =
        docsPath.empty() ? std::map<std::string, std::string>{} : DocumentedKeys(docsPath, std::string(program) + ".ini");
    std::printf("; %s.ini: a sample with every setting %s %s reads.\r\n", program, program, version);
    std::printf("; Lines starting with ; are comments. A key that is commented out keeps its default;\r\n"
                "; the others show the value the program uses when the key is absent (it writes those\r\n"
                "; back at every start). Each key's description comes from docs\\settings.md.\r\n");
    // Sections in the order their first key was touched.
    std::vector<std::string> sections;
    for (const Key& k : r.keys) {
        bool seen = false;
        for (const std::string& s : sections)
            seen = seen || s == k.section;
        if (!seen)
            sections.push_back(k.section);
    }
    for (const std::string& section : sections) {
        std::printf("\r\n[%s]\r\n", section.c_str());
        for (const Key& k : r.keys) {
            // Removed keys are not shown at all.
            if (k.section != section || k.removed)
                continue;
            const auto doc = docs.find(Lower(k.name));
            if (doc != docs.end()) {
                std::printf("\r\n");
                PrintComment(doc->second);
            }
            // Written keys show the default the program writes back; the others are commented out
            // with no value.
            if (k.written)
                std::printf("%s=%s\r\n", k.name.c_str(), k.value.c_str());
            else
                std::printf(";%s=\r\n", k.name.c_str());
        }
    }
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: inigen sample kovelon|kovehub [VERSION [SETTINGS.md]]\n"
                 "                                                 print the sample settings file, each key\n"
                 "                                                 with its description from SETTINGS.md\n"
                 "       inigen keys kovelon|kovehub               print \"Section Key\" for every key read\n");
    // Exit code 2 for any bad command line.
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string mode = argv[1];
    const std::string program = argv[2];
    if (program != "kovelon" && program != "kovehub")
        return Usage();
    const bool client = program == "kovelon";
    // Recording runs before the mode is checked, so an unknown mode still runs both scenarios
    // before usage is printed.
    const Recorder r = Record(client);
    if (mode == "sample") {
        // Version and docs path are optional; an empty docs path means no descriptions.
        PrintSample(r, client ? "Kovelon" : "Kovehub", argc > 3 ? argv[3] : "", argc > 4 ? argv[4] : "");
        return 0;
    }
    if (mode == "keys") {
        // One "Section Key" line per key, with removed keys left out.
        for (const Key& k : r.keys)
            if (!k.removed)
                std::printf("%s %s\n", k.section.c_str(), k.name.c_str());
        return 0;
    }
    return Usage();
}
