// virelo-progress-check TIMING TYPESCRIPT SECONDS: judges what the tool drew on a
// terminal, from script(1)'s timing file (one "DELAY BYTES" line per write the terminal
// received) and its typescript, over a run of SECONDS in all. Two goals:
//   - no two updates of the terminal more than 1 s apart, but after an update that
//     announces a flush call (", flushing", "replacing the files"): inside that call;
//   - the estimate of the time left shown at a quarter of the run (the last one drawn by
//     then) within a factor of 2 of the time that was in fact left.
// Prints one line per goal and exits 0 when both are met, 1 when one is not, 2 on a
// usage error or unreadable input.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Update {
  double at;  // seconds since the run began
  std::string bytes;
};

bool Announces(const std::string& bytes) {
  return bytes.find("flushing") != std::string::npos ||
         bytes.find("replacing the files") != std::string::npos;
}

// The last estimate `bytes` draw ("about 3 min left"), in seconds.
std::optional<double> Estimate(const std::string& bytes) {
  static const std::regex kLeft(R"(about (?:(\d+) h )?(\d+) (s|min) left)");
  std::optional<double> found;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), kLeft); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    double hours = m[1].matched ? std::atof(m[1].str().c_str()) : 0;
    double n = std::atof(m[2].str().c_str());
    found = hours * 3600 + (m[3] == "s" ? n : n * 60);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: virelo-progress-check TIMING TYPESCRIPT SECONDS\n", stderr);
    return 2;
  }
  std::ifstream timing(argv[1]);
  std::ifstream script(argv[2], std::ios::binary);
  double total = std::atof(argv[3]);
  if (!timing || !script || total <= 0) {
    std::fputs("virelo-progress-check: cannot read the timing file or the typescript\n", stderr);
    return 2;
  }
  std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
  // The typescript opens with script's own line; the run's bytes follow it.
  std::size_t pos = text.find('\n');
  pos = pos == std::string::npos ? text.size() : pos + 1;
  std::vector<Update> updates;
  double at = 0, delay = 0;
  std::size_t n = 0;
  while (timing >> delay >> n) {
    at += delay;
    updates.push_back({at, text.substr(pos, n)});
    pos += n;
  }

  // The longest wait between two updates, outside the announced calls, and inside them.
  double longest = 0, longest_call = 0, longest_at = 0;
  for (std::size_t i = 1; i < updates.size(); ++i) {
    double gap = updates[i].at - updates[i - 1].at;
    if (Announces(updates[i - 1].bytes)) {
      if (gap > longest_call) longest_call = gap;
    } else if (gap > longest) {
      longest = gap;
      longest_at = updates[i - 1].at;
    }
  }
  bool gaps_met = longest <= 1.0;
  std::printf("updates: %zu; the longest wait between two: %.2f s (at %.2f s)%s; inside an "
              "announced flush call: %.2f s\n",
              updates.size(), longest, longest_at, gaps_met ? "" : ": MORE THAN 1 s", longest_call);

  // The estimate at a quarter of the run.
  std::optional<double> estimate;
  double shown_at = 0;
  for (const Update& u : updates) {
    if (u.at > total / 4) break;
    if (std::optional<double> e = Estimate(u.bytes)) {
      estimate = e;
      shown_at = u.at;
    }
  }
  bool estimate_met = false;
  if (!estimate) {
    std::printf("estimate at a quarter (%.2f s of %.2f s): none shown by then: NOT MET\n", total / 4, total);
  } else {
    double left = total - shown_at;
    double ratio = *estimate / left;
    estimate_met = ratio >= 0.5 && ratio <= 2.0;
    std::printf("estimate at a quarter: %.0f s left, shown at %.2f s of %.2f s, when %.2f s were "
                "left: %.2f times%s\n",
                *estimate, shown_at, total, left, ratio, estimate_met ? "" : ": NOT WITHIN A FACTOR OF 2");
  }
  return gaps_met && estimate_met ? 0 : 1;
}
