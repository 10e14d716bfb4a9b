#pragma once
// OpenDKIM's milter run privately for the DKIM interoperation tests and the
// benchmark: started in the foreground on a free loopback port with its own
// configuration, driven by miltertest scripts, stopped by its process id. Also
// the message lines <-> text helpers both use.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "postgauge/core/qmStrings.h"

extern char** environ;

namespace qmtest {

inline std::string JoinLines(const qm::TStrings& lines) {
    std::string text;
    for (int i = 0; i < lines.Count(); ++i)
        text += lines[i] + "\r\n";
    return text;
}

// The lines of a CRLF (or LF) text, the last line end not starting a line.
inline qm::TStringList SplitLines(const std::string& text) {
    qm::TStringList lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t stop = end;
        if (stop > start && text[stop - 1] == '\r')
            --stop;
        lines.Add(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

inline bool HaveOpenDkim() {
    return access("/usr/sbin/opendkim", X_OK) == 0 && access("/usr/bin/miltertest", X_OK) == 0;
}

// A Lua string literal of any bytes.
inline std::string LuaQuote(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            // Always three digits, so that a digit after the escape stays apart.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03u", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The miltertest statements that pass one message (header fields as the MTA
// hands them over, with LF between folded lines; the body in chunks) and print
// the value of the header field the milter added as "RESULT <value>", its
// line breaks written "<NL>".
inline std::string MilterMessage(const qm::TStrings& lines, const std::string& resultField) {
    std::ostringstream lua;
    lua << "mt.mailfrom(conn, \"<joe@example.org>\")\n"
        << "mt.rcptto(conn, \"<jane@example.net>\")\n";
    int i = 0;
    std::string name, value;
    const auto flush = [&] {
        if (!name.empty())
            lua << "mt.header(conn, " << LuaQuote(name) << ", " << LuaQuote(value) << ")\n";
        name.clear();
    };
    for (; i < lines.Count() && !lines[i].empty(); ++i) {
        const std::string& line = lines[i];
        if (line[0] == ' ' || line[0] == '\t') {
            value += "\n" + line;
            continue;
        }
        flush();
        const size_t colon = line.find(':');
        name = line.substr(0, colon);
        value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
    }
    flush();
    lua << "mt.eoh(conn)\n";
    std::string body;
    for (++i; i < lines.Count(); ++i)
        body += lines[i] + "\r\n";
    for (size_t start = 0; start < body.size(); start += 60000) {
        const std::string chunk = body.substr(start, 60000);
        lua << "mt.bodystring(conn, " << LuaQuote(chunk) << ")\n";
    }
    lua << "mt.eom(conn)\n"
        << "local v = mt.getheader(conn, " << LuaQuote(resultField) << ", 0)\n"
        << "print(\"RESULT \" .. string.gsub(v or \"nil\", \"\\r?\\n\", \"<NL>\"))\n";
    return lua.str();
}

class TOpenDkim {
public:
    // directory: private, writable; settings: "Name value" lines added to the
    // configuration (Mode, Domain, Selector, KeyFile, Canonicalization, ...).
    TOpenDkim(std::string directory, const std::vector<std::string>& settings)
        : FDir(std::move(directory)) {
        FPort = FreePort();
        std::ofstream conf(FDir + "/opendkim.conf");
        conf << "Syslog no\nSocket inet:" << FPort << "@127.0.0.1\nPidFile " << FDir
             << "/opendkim.pid\nInternalHosts 127.0.0.1\nRequireSafeKeys no\n";
        for (const std::string& line : settings)
            conf << line << "\n";
        conf.close();
        std::vector<std::string> args = {"/usr/sbin/opendkim", "-f", "-x", FDir + "/opendkim.conf"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            FPid = -1;
    }
    ~TOpenDkim() {
        if (FPid > 0) {
            // It takes seconds to wind down after SIGTERM; it keeps no state worth that.
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }
    TOpenDkim(const TOpenDkim&) = delete;
    TOpenDkim& operator=(const TOpenDkim&) = delete;

    bool Running() const { return FPid > 0; }

    // Waits until the milter takes connections; false when it never does.
    bool WaitReady() const { return Running() && Run("print(\"RESULT ready\")\n").size() == 1; }

    // Runs the statements after a connection from hostAddress (internal hosts
    // get signed, others verified); the "RESULT" values, in order.
    std::vector<std::string> Run(const std::string& statements,
                                 const std::string& hostAddress = "192.0.2.1") const {
        const std::string script = FDir + "/script.lua";
        std::ofstream lua(script);
        lua << "conn = mt.connect(\"inet:" << FPort << "@127.0.0.1\", 100, 0.05)\n"
            << "if conn == nil then error(\"no connection\") end\n"
            << "mt.conninfo(conn, \"host.example\", \"" << hostAddress << "\")\n"
            << statements << "mt.disconnect(conn)\n";
        lua.close();
        std::vector<std::string> results;
        FILE* pipe = popen(("/usr/bin/miltertest -s '" + script + "' 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return results;
        char buffer[65536];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            std::string line(buffer);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (line.rfind("RESULT ", 0) == 0)
                results.push_back(line.substr(7));
        }
        pclose(pipe);
        return results;
    }

private:
    static int FreePort() {
        const int handle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
        close(handle);
        return ntohs(address.sin_port);
    }

    std::string FDir;
    int FPort = 0;
    pid_t FPid = -1;
};

} // namespace qmtest
