// A scripted stand-in for the coding agent, speaking stream-json on its standard streams.
//
// FAKE_AGENT_SCRIPT names a script file, one command per line (arguments take C escapes:
// \n \r \t \\ \xHH):
//   out TEXT        write TEXT and a line feed to standard output
//   outraw TEXT     write TEXT as is (no line feed)
//   err TEXT        write TEXT and a line feed to standard error
//   read            read one line from standard input (end of input: exit 0)
//   expect TEXT     read lines until one contains TEXT (end of input: exit 3)
//   respond         answer the last line read, a control request, with a success response
//   outenv NAME     write a result line whose "result" is the value of NAME (JSON-safe values only)
//   outpipes        write a result line whose "result" lists the pipes open beyond 0, 1 and 2
//   sleep MS        sleep MS milliseconds
//   drain           read standard input to its end
//   exit CODE       exit with CODE
//   signal N        raise signal N on itself
// After the last command it exits with status 0.
//
// FAKE_AGENT_RECORD names a file that receives "arg A", "cwd D", "env NAME" (names only) at
// the start and "stdin LINE" for every line read, each flushed at once.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern char** environ;

namespace {

FILE* g_record = nullptr;
std::string g_lastLine;

void record(const std::string& kind, const std::string& value) {
    if (!g_record) return;
    std::fprintf(g_record, "%s %s\n", kind.c_str(), value.c_str());
    std::fflush(g_record);
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x':
            if (i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
            break;
        default: out += '\\'; out += c; break;
        }
    }
    return out;
}

void writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::exit(4);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

bool readLine() {
    if (!std::getline(std::cin, g_lastLine)) return false;
    record("stdin", g_lastLine);
    return true;
}

// The string value after "request_id":" in the line; the host writes compact JSON.
std::string requestID(const std::string& line) {
    const std::string key = "\"request_id\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t begin = at + key.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

} // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv("FAKE_AGENT_RECORD")) g_record = std::fopen(path, "a");
    for (int i = 1; i < argc; ++i) record("arg", argv[i]);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) record("cwd", cwd);
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        record("env", entry.substr(0, entry.find('=')));
    }

    const char* scriptPath = std::getenv("FAKE_AGENT_SCRIPT");
    if (!scriptPath) return 0;
    std::ifstream script(scriptPath);
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : unescape(line.substr(space + 1));
        if (command == "out") {
            writeAll(1, argument + "\n");
        } else if (command == "outraw") {
            writeAll(1, argument);
        } else if (command == "err") {
            writeAll(2, argument + "\n");
        } else if (command == "read") {
            if (!readLine()) return 0;
        } else if (command == "expect") {
            do {
                if (!readLine()) return 3;
            } while (g_lastLine.find(argument) == std::string::npos);
        } else if (command == "respond") {
            writeAll(1, "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"" +
                            requestID(g_lastLine) + "\"}}\n");
        } else if (command == "outenv") {
            const char* value = std::getenv(argument.c_str());
            writeAll(1, "{\"type\":\"result\",\"result\":\"" + std::string(value ? value : "") + "\"}\n");
        } else if (command == "outpipes") {
            std::string pipes;
            for (int fd = 3; fd < 1024; ++fd) {
                char target[256] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "pipe:", 5) == 0)
                    pipes += std::string(pipes.empty() ? "" : " ") + target;
            }
            writeAll(1, "{\"type\":\"result\",\"result\":\"" + pipes + "\"}\n");
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
        } else if (command == "drain") {
            while (readLine()) {}
        } else if (command == "exit") {
            return std::stoi(argument);
        } else if (command == "signal") {
            std::raise(std::stoi(argument));
        } else {
            std::fprintf(stderr, "fake-agent: unknown command %s\n", command.c_str());
            return 2;
        }
    }
    return 0;
}
