// Runs a fuzz target without libFuzzer: every file of its seed corpus, then a fixed number of
// deterministic mutations of them (the same every run). Used by CTest under the normal compiler.
//   dalvira_fuzz_replay <target> <corpus folder> [mutations]
#include "tests/fuzz/fuzz_targets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <string>

namespace {

// xorshift64*: a small generator whose sequence does not depend on the standard library.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ULL;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::size_t(next() % n); }
};

const char *const tokens[] = {"\"",  "{",     "}",       "[",    "]",    ":",        ",",      "-",
                              "0",   "1e400", "-1",      "null", "true", "\"\"",     "0x7fff", "9223372036854775808",
                              "1.5", "  ",    "\\u0000", "ş",    ":60",  "99:99:99", "-0:01",  "\n"};

std::string mutate(std::string s, const std::vector<std::string> &corpus, Random &r) {
    const int steps = 1 + int(r.below(4));
    for (int i = 0; i < steps; ++i) {
        switch (r.below(6)) {
        case 0: // flip a byte
            if (!s.empty())
                s[r.below(s.size())] ^= char(1u << r.below(8));
            break;
        case 1: // drop a stretch
            if (!s.empty()) {
                const std::size_t at = r.below(s.size());
                s.erase(at, 1 + r.below(std::min<std::size_t>(8, s.size() - at)));
            }
            break;
        case 2: { // insert a token
            const std::string t = tokens[r.below(std::size(tokens))];
            s.insert(r.below(s.size() + 1), t);
            break;
        }
        case 3: // repeat a stretch
            if (!s.empty()) {
                const std::size_t at = r.below(s.size());
                const std::string piece = s.substr(at, 1 + r.below(16));
                s.insert(r.below(s.size() + 1), piece);
            }
            break;
        case 4: { // splice with another seed
            const std::string &other = corpus[r.below(corpus.size())];
            const std::size_t cut = r.below(s.size() + 1);
            const std::size_t from = r.below(other.size() + 1);
            s = s.substr(0, cut) + other.substr(from);
            break;
        }
        default: // replace a digit with a large number
            for (std::size_t k = 0; k < s.size(); ++k) {
                const std::size_t at = (k + r.below(s.size())) % s.size();
                if (s[at] >= '0' && s[at] <= '9') {
                    s.replace(at, 1, r.below(2) ? "18446744073709551615" : "-9223372036854775809");
                    break;
                }
            }
            break;
        }
    }
    return s.size() > 8192 ? s.substr(0, 8192) : s;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <target> <corpus folder> [mutations]\n", argv[0]);
        return 2;
    }
    const auto target = dalvira::fuzz::findTarget(argv[1]);
    if (!target) {
        std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
        return 2;
    }
    const int mutations = argc > 3 ? std::atoi(argv[3]) : 3000;
    QDir dir(QString::fromLocal8Bit(argv[2]));
    std::vector<std::string> corpus;
    for (const auto &name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            return 2;
        corpus.push_back(f.readAll().toStdString());
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "empty corpus in %s\n", argv[2]);
        return 2;
    }
    for (const auto &input : corpus)
        target(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
    Random r{0x9e3779b97f4a7c15ULL ^ std::hash<std::string>{}(argv[1])};
    for (int i = 0; i < mutations; ++i) {
        const std::string input = mutate(corpus[r.below(corpus.size())], corpus, r);
        target(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
    }
    std::printf("%s: %zu seeds and %d mutations passed\n", argv[1], corpus.size(), mutations);
    return 0;
}
