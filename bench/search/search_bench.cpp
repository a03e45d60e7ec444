// Speed of the search index: generates an archive (threads x res of Shift_JIS
// dat lines), rebuilds the index from it, times the first page of a set of
// searches, and the update of a visit that brought 50 new res.
//
//   kelmor_search_bench DIR [THREADS [RES_PER_THREAD]]
//
// DIR is made (or reused when it already holds the archive); defaults 10000 x 200.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/text_file.h"
#include "search/plain_text.h"
#include "search/search_index.h"
#include "search/search_indexer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Shift_JIS pieces: 東京タワー, 雑談スレ, and the weekday names for dates.
static const std::string kTokyoTower = "\x93\x8c\x8b\x9e\x83\x5e\x83\x8f\x81\x5b";
static const std::string kChatThread = "\x8e\x47\x92\x6b\x83\x58\x83\x8c";
static const char* const kWeekdays[] = {"\x93\xfa", "\x8c\x8e", "\x89\xce", "\x90\x85",
                                        "\x96\xd8", "\x8b\xe0", "\x93\x79"};

// Text made of words, as real posts are: a vocabulary of a few thousand words
// of kana and JIS level 1 kanji, drawn with a Zipf-like skew, with particles
// between them. (Random characters would make nearly every trigram distinct,
// which no real text does.)
class TextGen {
  public:
    explicit TextGen(unsigned seed) : rng_(seed) {
        std::vector<std::string> hiragana, katakana, kanji;
        for (int t = 0x9F; t <= 0xF1; t++)
            hiragana.push_back(std::string{'\x82', char(t)});
        for (int t = 0x40; t <= 0x96; t++)
            if (t != 0x7F)
                katakana.push_back(std::string{'\x83', char(t)});
        for (int lead = 0x89; lead <= 0x97; lead++)
            for (int t = 0x40; t <= 0xFC; t++)
                if (t != 0x7F)
                    kanji.push_back(std::string{char(lead), char(t)});
        std::mt19937 vr(1);
        for (int w = 0; w < 6000; w++) {
            std::string word;
            int kind = int(vr() % 10);
            int len = 2 + int(vr() % 3);
            for (int c = 0; c < len; c++) {
                if (kind < 5)
                    word +=
                        kanji[size_t(std::pow(double(vr() % 10000) / 10000, 2.0) * kanji.size())];
                else if (kind < 7)
                    word += katakana[vr() % katakana.size()];
                else
                    word += hiragana[vr() % hiragana.size()];
            }
            if (kind < 5 && vr() % 2)
                word += hiragana[vr() % hiragana.size()];  // okurigana
            words_.push_back(word);
        }
        // の に は を が で と も た です
        particles_ = {"\x82\xcc", "\x82\xc9", "\x82\xcd", "\x82\xf0", "\x82\xaa",
                      "\x82\xc5", "\x82\xc6", "\x82\xe0", "\x82\xbd", "\x82\xc5\x82\xb7"};
    }
    std::mt19937& Rng() { return rng_; }
    std::string Body() {
        std::string s;
        int count = 4 + int(rng_() % 14);
        for (int i = 0; i < count; i++) {
            // Zipf-like: word k with weight about 1/k.
            double u = std::uniform_real_distribution<double>(0, 1)(rng_);
            size_t k = size_t(std::exp(u * std::log(double(words_.size())))) - 1;
            s += words_[std::min(k, words_.size() - 1)];
            s += particles_[rng_() % particles_.size()];
            if (rng_() % 8 == 0)
                s += " <br> ";
        }
        if (rng_() % 20 == 0)
            s += " " + kTokyoTower;
        if (rng_() % 1000 == 0)
            s += " kelmorneedle";
        if (rng_() % 50 == 0)
            s += " <a href=\"../test/read.cgi/b/1/1\" target=\"_blank\">&gt;&gt;1</a>";
        return s;
    }

  private:
    std::mt19937 rng_;
    std::vector<std::string> words_, particles_;
};

static std::string ResLine(TextGen& g, long long when, int n, const std::string& title) {
    time_t t = time_t(when);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char date[96];
    std::snprintf(date, sizeof date, "%04d/%02d/%02d(%s) %02d:%02d:%02d.%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, kWeekdays[tm.tm_wday], tm.tm_hour, tm.tm_min,
                  tm.tm_sec, int(g.Rng()() % 100));
    char id[16];
    std::snprintf(id, sizeof id, "ID%06x", unsigned(g.Rng()() & 0xFFFFFF));
    return "Name" + std::to_string(n % 97) + "<><>" + date + " ID:" + (id + 2) + "<> " + g.Body() +
           " <>" + title + "\n";
}

static std::string ThreadPath(const std::string& log, int i) {
    return log + "/127.0.0.1/news.bbs.test/board" + std::to_string(i % 20) + "/" +
           std::to_string(1500000000 + i) + ".dat";
}

static void Generate(const std::string& log, int threads, int resPer) {
    TextGen g(42);
    for (int b = 0; b < 20; b++)
        fs::create_directories(log + "/127.0.0.1/news.bbs.test/board" + std::to_string(b));
    for (int i = 0; i < threads; i++) {
        long long start = 1577836800LL + (long long)(g.Rng()() % (5u * 365 * 86400));
        std::string text;
        for (int n = 1; n <= resPer; n++) {
            std::string title = n == 1 ? kChatThread + " part " + std::to_string(i) : "";
            text += ResLine(g, start + n * 97, n, title);
        }
        std::string disk = ToDiskText(text);
        FILE* f = std::fopen(ThreadPath(log, i).c_str(), "wb");
        if (!f) {
            std::perror("fopen");
            std::exit(1);
        }
        std::fwrite(disk.data(), 1, disk.size(), f);
        std::fclose(f);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [THREADS [RES_PER_THREAD]]\n", argv[0]);
        return 2;
    }
    const std::string log = std::string(argv[1]) + "/log";
    const int threads = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int resPer = argc > 3 ? std::atoi(argv[3]) : 200;
    const std::string marker = std::string(argv[1]) + "/generated-" + std::to_string(threads) +
                               "x" + std::to_string(resPer);
    if (!fs::exists(marker)) {
        fs::remove_all(log);
        auto t0 = Clock::now();
        Generate(log, threads, resPer);
        std::FILE* m = std::fopen(marker.c_str(), "w");
        if (m)
            std::fclose(m);
        std::printf("generated %d threads x %d res in %.1f s\n", threads, resPer,
                    Ms(t0, Clock::now()) / 1000);
    }

    // Rebuild.
    const std::string index = IndexPath(log);
    RebuildStats stats;
    if (BuildIndexFile(log, index + ".rebuild", &stats, nullptr) != 0 ||
        ReplaceIndexFile(index + ".rebuild", index) != 0)
        return 1;
    long long bytes = 0;
    for (const std::string& f : {index, ShardPath(index, 0), ShardPath(index, 1),
                                 ShardPath(index, 2), ShardPath(index, 3)}) {
        struct stat st {};
        if (stat(f.c_str(), &st) == 0)
            bytes += st.st_size;
    }
    std::printf("rebuild: %lld threads, %lld res in %.2f s = %.0f res/s, index %.0f MiB\n",
                stats.threads, stats.res, stats.seconds, double(stats.res) / stats.seconds,
                double(bytes) / 1048576);

    // Searches: the first page, as the page asks for it (a connection each).
    struct Query {
        const char* label;
        std::string words, board;
        int page;
    };
    const Query queries[] = {
        {"rare ASCII word (~1/1000 res)", "kelmorneedle", "", 1},
        {"common Japanese word (~1/20 res)", kTokyoTower, "", 1},
        {"common word, page 20", kTokyoTower, "", 20},
        {"common word, board filter", kTokyoTower, "board7", 1},
        {"title words", "part 4242", "", 1},
        {"no hit", "zzqqxxyy", "", 1},
        {"two characters (LIKE scan)", "\x93\x8c\x8b\x9e", "", 1},
        {"two characters, rare (LIKE scan, full)", "zq", "", 1},
    };
    for (const Query& q : queries) {
        SearchQuery sq;
        sq.words = ShiftJisToUtf8(q.words);  // the page hands the index UTF-8
        sq.board = q.board;
        sq.page = q.page;
        std::vector<double> times;
        SearchResults r;
        for (int i = 0; i < 7; i++) {
            auto a = Clock::now();
            SearchArchive(index, sq, &r);
            times.push_back(Ms(a, Clock::now()));
        }
        std::sort(times.begin(), times.end());
        std::printf("search %-40s: %3zu hits%s, median %.2f ms, max %.2f ms%s\n", q.label,
                    r.hits.size(), r.more ? "+" : "", times[3], times.back(),
                    r.status != 0 ? " (status not 0!)" : "");
    }

    // A visit that brought 50 new res: the stored file grows, the writer adds them.
    SearchIndex writer;
    if (writer.Open(index) != 0)
        return 1;
    TextGen g(7);
    std::vector<double> updates;
    std::vector<double> readAndUpdate;
    const int visits = std::min(threads, 100);
    for (int i = 0; i < visits; i++) {
        const std::string path = ThreadPath(log, i * (threads / visits));
        std::string text;
        if (ReadTextFile(path, &text) != 0)
            return 1;
        for (int n = 0; n < 50; n++)
            text += ResLine(g, 1735689600LL + n, resPer + n + 1, "");
        if (WriteTextFileWhole(path, text) != 0)
            return 1;
        ThreadRef ref{"127.0.0.1", "news.bbs.test",
                      "board" + std::to_string((i * (threads / visits)) % 20),
                      std::to_string(1500000000 + i * (threads / visits))};
        auto a = Clock::now();
        std::string fresh;
        (void)ReadTextFile(path, &fresh);
        auto b = Clock::now();
        UpdateStats stats;
        if (writer.UpdateThread(ref, fresh, 1, (long long)fresh.size(), 1, &stats) !=
                IndexResult::Ok ||
            stats.added != 50 || stats.reindexed) {
            std::fprintf(stderr, "update %d: added %d reindexed %d\n", i, stats.added,
                         int(stats.reindexed));
            return 1;
        }
        auto c = Clock::now();
        updates.push_back(Ms(b, c));
        readAndUpdate.push_back(Ms(a, c));
    }
    std::sort(updates.begin(), updates.end());
    std::sort(readAndUpdate.begin(), readAndUpdate.end());
    std::printf("visit with 50 new res: update median %.3f ms, max %.3f ms; with the file read "
                "median %.3f ms\n",
                updates[updates.size() / 2], updates.back(),
                readAndUpdate[readAndUpdate.size() / 2]);
    writer.Close();
    // What the request itself pays: one enqueue (the writer thread running).
    SearchIndexer indexer;
    indexer.Start(log);
    (void)indexer.WaitIdle(std::chrono::minutes(10));
    std::vector<double> enqueues;
    for (int i = 0; i < 100; i++) {
        IndexJob job{ThreadRef{"127.0.0.1", "news.bbs.test", "board0", std::to_string(i)},
                     log + "/missing/" + std::to_string(i) + ".dat", 1};
        auto a = Clock::now();
        (void)indexer.Enqueue(std::move(job));
        enqueues.push_back(Ms(a, Clock::now()));
    }
    std::sort(enqueues.begin(), enqueues.end());
    std::printf("enqueue on the request path: median %.4f ms, max %.4f ms\n",
                enqueues[enqueues.size() / 2], enqueues.back());
    indexer.Stop();
    return 0;
}
