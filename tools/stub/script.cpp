// Script format of the stub device program (also shown by --help).
//
// One statement per line; '#' starts a comment outside quotes; blank lines are
// ignored. Bytes are hex pairs ("02 41 0d", also run together: "02410d") and
// quoted text ("PING\r\n", with the escapes \r \n \t \0 \\ \" and \xHH), mixed
// freely on one line.
//
// Before the first rule:
//   name <text>          the device name in the hello reply, at most 24
//                        characters (--name wins over it)
//   poll <ms>            pause before each "not yet" answer while nothing is
//                        queued for reading (default 100)
//
// A rule starts with "on" and says which writes it serves; the first rule in
// the file that matches a write is used:
//   on <bytes>           a write of exactly these bytes
//   on <bytes> ...       a write that begins with these bytes
//   on *                 any write
//   on connect           no write: its responses are queued at every hello
//
// The lines under a rule, up to the next "on":
//   ack <count>          acknowledge the write with this count (default: the
//                        bytes taken; the library reports no more than it sent)
//   ack none             send no acknowledgement: the library's write fails
//                        after its 2 s wait
//   ack after <ms>       acknowledge after a pause ("ack 3 after 500" also)
//   delay <ms>           pause before every answer of the next response
//   wait <n>             answer the read n times "not yet" (ready 0, pending 1)
//   ready <n>            then n times "ready, not yet" (ready 1, pending 1):
//                        each signals the read's event early, the read goes on
//   reply <bytes>        ends a response: the read gets these bytes; a read
//                        that wants fewer gets the start, the next read the rest
//   reply echo           ends a response: the read gets the write's own bytes
//   silent               ends a response: one read request goes unanswered
//   hangup               ends a response: the connection is dropped when the
//                        read asks
// A rule may hold several responses; they serve the following reads in turn.
// A request that arrives while an answer is still being delayed replaces the
// one before it, and gets the same answer after a new delay.
#include "script.h"

#include <cctype>
#include <cstdlib>

namespace stubdev {
namespace {

constexpr unsigned long kMaxMs = 3600000;
constexpr unsigned long kMaxRepeats = 1000000;

struct Token {
    std::string text;
    bool quoted = false;
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits a line into words and quoted texts (escapes resolved); a '#'
// outside quotes ends the line.
bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '#') break;
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        Token token;
        if (c != '"') {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
                   line[i] != '"' && line[i] != '#') {
                token.text += line[i++];
            }
            tokens->push_back(token);
            continue;
        }
        token.quoted = true;
        ++i;
        for (;;) {
            if (i >= line.size()) {
                *error = "a quote is not closed";
                return false;
            }
            char q = line[i++];
            if (q == '"') break;
            if (q != '\\') {
                token.text += q;
                continue;
            }
            if (i >= line.size()) {
                *error = "a backslash ends the line";
                return false;
            }
            q = line[i++];
            switch (q) {
            case 'r': token.text += '\r'; break;
            case 'n': token.text += '\n'; break;
            case 't': token.text += '\t'; break;
            case '0': token.text += '\0'; break;
            case '\\': token.text += '\\'; break;
            case '"': token.text += '"'; break;
            case 'x': {
                const int high = i < line.size() ? HexValue(line[i]) : -1;
                const int low = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
                if (high < 0 || low < 0) {
                    *error = "\\x needs two hex digits";
                    return false;
                }
                token.text += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                *error = std::string("unknown escape \\") + q;
                return false;
            }
        }
        tokens->push_back(token);
    }
    return true;
}

bool TokensToBytes(const std::vector<Token>& tokens, size_t from, size_t to, Bytes* bytes,
                   std::string* error) {
    bytes->clear();
    for (size_t t = from; t < to; ++t) {
        const Token& token = tokens[t];
        if (token.quoted) {
            *bytes += token.text;
            continue;
        }
        const std::string& hex = token.text;
        if (hex.size() % 2 != 0) {
            *error = "\"" + hex + "\" is neither hex bytes nor quoted text";
            return false;
        }
        for (size_t k = 0; k < hex.size(); k += 2) {
            const int high = HexValue(hex[k]);
            const int low = HexValue(hex[k + 1]);
            if (high < 0 || low < 0) {
                *error = "\"" + hex + "\" is neither hex bytes nor quoted text";
                return false;
            }
            *bytes += static_cast<char>(high * 16 + low);
        }
    }
    return true;
}

bool ParseNumber(const std::vector<Token>& tokens, size_t at, unsigned long limit,
                 unsigned long* value, std::string* error) {
    if (at >= tokens.size() || tokens[at].quoted || tokens[at].text.empty() ||
        tokens[at].text.size() > 10 ||
        tokens[at].text.find_first_not_of("0123456789") != std::string::npos) {
        *error = "a number is missing";
        return false;
    }
    *value = std::strtoul(tokens[at].text.c_str(), nullptr, 10);
    if (*value > limit) {
        *error = tokens[at].text + " is too large (at most " + std::to_string(limit) + ")";
        return false;
    }
    return true;
}

class Parser {
public:
    explicit Parser(Script* script) : script_(script) {}

    bool Line(const std::vector<Token>& t, std::string* error) {
        const std::string& word = t[0].quoted ? std::string() : t[0].text;
        if (word == "on") return On(t, error);
        if (word == "name" || word == "poll") {
            if (rule_ != nullptr) {
                *error = "\"" + word + "\" belongs before the first rule";
                return false;
            }
            return word == "name" ? Name(t, error) : Poll(t, error);
        }
        static const char* const kRuleWords[] = {"ack",   "delay",  "wait",  "ready",
                                                 "reply", "silent", "hangup"};
        bool known = false;
        for (const char* w : kRuleWords) known = known || word == w;
        if (!known) {
            *error = "unknown statement \"" + t[0].text + "\"";
            return false;
        }
        if (rule_ == nullptr) {
            *error = "\"" + word + "\" needs a rule (\"on ...\") before it";
            return false;
        }
        if (word == "ack") return Ack(t, error);
        if (word == "reply" || word == "silent" || word == "hangup") return End(t, error);
        return Modifier(t, error);
    }

    bool Finish(std::string* error) { return CloseRule(error); }

    int line = 0;  // of the statement being read

private:
    bool On(const std::vector<Token>& t, std::string* error) {
        if (!CloseRule(error)) return false;
        if (t.size() < 2) {
            *error = "\"on\" needs bytes, \"*\" or \"connect\"";
            return false;
        }
        Rule rule;
        rule.line = line;
        if (t.size() == 2 && !t[1].quoted && (t[1].text == "*" || t[1].text == "connect")) {
            rule.match = t[1].text == "*" ? Rule::Match::Any : Rule::Match::Connect;
        } else {
            size_t end = t.size();
            rule.match = Rule::Match::Exact;
            if (!t.back().quoted && t.back().text == "...") {
                rule.match = Rule::Match::Prefix;
                --end;
            }
            if (!TokensToBytes(t, 1, end, &rule.pattern, error)) return false;
            if (rule.pattern.empty()) {
                *error = "\"on\" needs bytes, \"*\" or \"connect\"";
                return false;
            }
        }
        // The rule being filled is always the last; only this adds rules.
        script_->rules.push_back(rule);
        rule_ = &script_->rules.back();
        open_ = Response();
        openUsed_ = false;
        return true;
    }

    bool Name(const std::vector<Token>& t, std::string* error) {
        if (t.size() != 2) {
            *error = "\"name\" takes one word or one quoted text";
            return false;
        }
        if (t[1].text.empty() || t[1].text.size() > kMaxNameChars ||
            t[1].text.find('\0') != std::string::npos) {
            *error = "a name has 1 to 24 characters";
            return false;
        }
        script_->name = t[1].text;
        return true;
    }

    bool Poll(const std::vector<Token>& t, std::string* error) {
        unsigned long ms = 0;
        if (t.size() != 2 || !ParseNumber(t, 1, kMaxMs, &ms, error)) {
            if (error->empty()) *error = "\"poll\" takes one number";
            return false;
        }
        script_->pollMs = static_cast<unsigned>(ms);
        return true;
    }

    bool Ack(const std::vector<Token>& t, std::string* error) {
        if (rule_->match == Rule::Match::Connect) {
            *error = "\"on connect\" has no write to acknowledge";
            return false;
        }
        size_t at = 1;
        if (at < t.size() && !t[at].quoted && t[at].text == "none" && t.size() == 2) {
            rule_->ackNone = true;
            return true;
        }
        unsigned long value = 0;
        if (at < t.size() && !t[at].quoted && t[at].text != "after") {
            if (!ParseNumber(t, at, 0xFFFFFFFFul, &value, error)) return false;
            rule_->ackCountSet = true;
            rule_->ackCount = static_cast<uint32_t>(value);
            ++at;
        }
        if (at < t.size()) {
            if (t[at].quoted || t[at].text != "after" || t.size() != at + 2 ||
                !ParseNumber(t, at + 1, kMaxMs, &value, error)) {
                if (error->empty()) *error = "write \"ack <count>\", \"ack none\" or \"ack after <ms>\"";
                return false;
            }
            rule_->ackDelayMs = static_cast<unsigned>(value);
            at += 2;
        }
        if (at == 1) {
            *error = "write \"ack <count>\", \"ack none\" or \"ack after <ms>\"";
            return false;
        }
        return true;
    }

    bool Modifier(const std::vector<Token>& t, std::string* error) {
        const std::string& word = t[0].text;
        unsigned long value = 0;
        if (t.size() != 2 ||
            !ParseNumber(t, 1, word == "delay" ? kMaxMs : kMaxRepeats, &value, error)) {
            if (error->empty()) *error = "\"" + word + "\" takes one number";
            return false;
        }
        if (word == "delay") open_.delayMs = static_cast<unsigned>(value);
        if (word == "wait") open_.notYet = static_cast<unsigned>(value);
        if (word == "ready") open_.ready = static_cast<unsigned>(value);
        openUsed_ = true;
        return true;
    }

    bool End(const std::vector<Token>& t, std::string* error) {
        const std::string& word = t[0].text;
        if (word == "reply") {
            if (t.size() == 2 && !t[1].quoted && t[1].text == "echo") {
                if (rule_->match == Rule::Match::Connect) {
                    *error = "\"on connect\" has no write to echo";
                    return false;
                }
                open_.end = Response::End::Echo;
            } else {
                if (!TokensToBytes(t, 1, t.size(), &open_.data, error)) return false;
                // A pipe cannot carry an empty read: the library would wait on.
                if (open_.data.empty()) {
                    *error = "\"reply\" needs at least one byte";
                    return false;
                }
                open_.end = Response::End::Data;
            }
        } else {
            if (t.size() != 1) {
                *error = "\"" + word + "\" takes nothing after it";
                return false;
            }
            open_.end = word == "silent" ? Response::End::Silent : Response::End::Hangup;
        }
        rule_->responses.push_back(open_);
        open_ = Response();
        openUsed_ = false;
        return true;
    }

    bool CloseRule(std::string* error) {
        if (rule_ != nullptr && openUsed_) {
            *error = "\"delay\", \"wait\" or \"ready\" without \"reply\", \"silent\" or "
                     "\"hangup\" after it in the rule of line " +
                     std::to_string(rule_->line);
            return false;
        }
        return true;
    }

    Script* script_;
    Rule* rule_ = nullptr;
    Response open_;
    bool openUsed_ = false;
};

bool Matches(const Rule& rule, const Bytes& data) {
    switch (rule.match) {
    case Rule::Match::Exact:
        return data == rule.pattern;
    case Rule::Match::Prefix:
        return data.compare(0, rule.pattern.size(), rule.pattern) == 0 &&
               data.size() >= rule.pattern.size();
    case Rule::Match::Any:
        return true;
    case Rule::Match::Connect:
        return false;
    }
    return false;
}

}  // namespace

bool ParseScript(const std::string& text, Script* script, std::string* error) {
    *script = Script();
    Parser parser(script);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++parser.line;
        std::vector<Token> tokens;
        std::string reason;
        if (!Tokenize(line, &tokens, &reason) ||
            (!tokens.empty() && !parser.Line(tokens, &reason))) {
            *error = "line " + std::to_string(parser.line) + ": " + reason;
            return false;
        }
        start = end + 1;
    }
    std::string reason;
    if (!parser.Finish(&reason)) {
        *error = "end of script: " + reason;
        return false;
    }
    return true;
}

bool ParseBytes(const std::string& text, Bytes* bytes, std::string* error) {
    std::vector<Token> tokens;
    return Tokenize(text, &tokens, error) && TokensToBytes(tokens, 0, tokens.size(), bytes, error);
}

void Device::Connect() {
    // The echo stays: a client may send, close, and read it in a later run.
    queue_.clear();
    for (const Rule& rule : script_.rules) {
        if (rule.match == Rule::Match::Connect) Queue(rule, Bytes());
    }
}

void Device::Queue(const Rule& rule, const Bytes& written) {
    for (const Response& response : rule.responses) {
        Queued q;
        q.response = response;
        if (response.end == Response::End::Echo) {
            q.response.end = Response::End::Data;
            q.response.data = written;
        }
        // An echo of an empty write has nothing to deliver.
        if (q.response.end == Response::End::Data && q.response.data.empty()) continue;
        queue_.push_back(q);
    }
}

Device::Ack Device::Write(const Bytes& data) {
    Ack ack;
    ack.count = static_cast<uint32_t>(data.size());
    for (const Rule& rule : script_.rules) {
        if (!Matches(rule, data)) continue;
        Queue(rule, data);
        echoData_.clear();
        ack.send = !rule.ackNone;
        if (rule.ackCountSet) ack.count = rule.ackCount;
        ack.delayMs = rule.ackDelayMs;
        ack.rule = rule.line;
        return ack;
    }
    if (echo_) echoData_ = data;
    return ack;
}

Device::Answer Device::Next(uint32_t wanted) const {
    Answer answer;
    if (!queue_.empty()) {
        const Queued& q = queue_.front();
        answer.source = Answer::Source::Queue;
        answer.delayMs = q.response.delayMs;
        if (q.notYetGiven < q.response.notYet) {
            answer.kind = Answer::Kind::NotYet;
        } else if (q.readyGiven < q.response.ready) {
            answer.kind = Answer::Kind::Ready;
        } else if (q.response.end == Response::End::Silent) {
            answer.kind = Answer::Kind::Silent;
        } else if (q.response.end == Response::End::Hangup) {
            answer.kind = Answer::Kind::Hangup;
        } else {
            answer.kind = Answer::Kind::Data;
            answer.data = q.response.data.substr(0, wanted);
        }
        return answer;
    }
    if (!echoData_.empty()) {
        answer.source = Answer::Source::Echo;
        answer.kind = Answer::Kind::Data;
        answer.data = echoData_.substr(0, wanted);
        return answer;
    }
    answer.source = Answer::Source::Idle;
    answer.kind = Answer::Kind::NotYet;
    answer.delayMs = script_.pollMs;
    return answer;
}

void Device::Commit(const Answer& answer) {
    if (answer.source == Answer::Source::Echo) {
        echoData_.erase(0, answer.data.size());
        return;
    }
    if (answer.source != Answer::Source::Queue || queue_.empty()) return;
    Queued& q = queue_.front();
    switch (answer.kind) {
    case Answer::Kind::NotYet:
        ++q.notYetGiven;
        return;
    case Answer::Kind::Ready:
        ++q.readyGiven;
        return;
    case Answer::Kind::Data:
        q.response.data.erase(0, answer.data.size());
        if (!q.response.data.empty()) return;
        break;
    case Answer::Kind::Silent:
    case Answer::Kind::Hangup:
        break;
    }
    queue_.pop_front();
}

}  // namespace stubdev
