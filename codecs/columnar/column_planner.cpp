#include "column_planner.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "codecs/columnar/cell_formats.h"
#include "codecs/columnar/conditional_rank.h"
#include "codecs/columnar/cost_model.h"
#include "codecs/columnar/recency_rank.h"
#include "codecs/columnar/text_index.h"
#include "framework/support/interrupt.h"
#include "framework/support/varint.h"

namespace qz7::columnar {

namespace {

// Parents are looked for among this many columns on either side.
constexpr uint32_t kParentWindow = 8;
// Parents are judged on at most this many leading rows.
constexpr size_t kSampleRows = 4096;
// Vocabulary parents fully tried per vocabulary column.
constexpr size_t kVocabTrials = 3;

inline bool is_value(uint32_t form) { return form != kFormEmpty && form != kFormVerbatim; }

// A column's own representation is judged on at most this many leading rows.
constexpr size_t kOwnRows = 65536;
// Rows tried first when looking for parents, to pick the few worth a full trial.
constexpr size_t kQuickRows = 128;
// Numeric parent trials fully run per numeric column.
constexpr size_t kNumericTrials = 3;

// Cells of every column within the first `rows` rows.
std::vector<size_t> cells_within(const Table& t, size_t rows) {
  std::vector<size_t> with(t.columns.size() + 1, 0);
  for (size_t r = 0; r < rows && r < t.row_cells.size(); ++r) ++with[t.row_cells[r]];
  std::vector<size_t> out(t.columns.size(), 0);
  size_t running = 0;
  for (size_t c = t.columns.size(); c-- > 0;) {
    running += with[c + 1];
    out[c] = running;
  }
  return out;
}

struct Walk {
  const Table& t;
  std::vector<ColumnPlan>& cols;
  std::vector<size_t> in_sample = cells_within(t, kSampleRows);
  std::vector<size_t> in_quick = cells_within(t, kQuickRows);
  std::vector<size_t> in_own = cells_within(t, kOwnRows);

  // Cells of column c within the first `rows` rows (all rows, kOwnRows, kSampleRows
  // or kQuickRows).
  size_t cells_before(uint32_t c, size_t rows) const {
    if (rows >= t.row_cells.size()) return t.columns[c].cells.size();
    if (rows == kOwnRows) return in_own[c];
    return rows == kSampleRows ? in_sample[c] : in_quick[c];
  }
};

// Codes of numeric column c over the first `rows` rows with predictor pred (parent p
// where the predictor needs one).
std::vector<uint64_t> numeric_codes(const Walk& w, uint32_t c, Predictor pred, uint32_t p, size_t rows) {
  const NumericCells& child = w.cols[c].numeric;
  const ColumnPlan* parent = p == kNoParent ? nullptr : &w.cols[p];
  const bool parent_vocab = parent && parent->desc.kind == Kind::vocab;
  std::vector<uint64_t> codes;
  codes.reserve(child.values.size());
  std::vector<int64_t> last;
  std::vector<uint8_t> seen;
  uint32_t sentinel = 0;
  if (pred == Predictor::context) {
    sentinel = static_cast<uint32_t>(parent->vocab.distinct.size());
    last.assign(sentinel + 1, 0);
    seen.assign(sentinel + 1, 0);
  }
  int64_t dense = 0, prev = 0;
  StopCheck stop;
  if (!parent) {
    // No parent: the cells in order, no rows to walk.
    const size_t n = w.cells_before(c, rows);
    for (size_t ic = 0, vc = 0; ic < n; ++ic) {
      stop();
      if (!is_value(child.forms[ic])) continue;
      const int64_t v = child.values[vc++];
      codes.push_back(zigzag(pred == Predictor::previous ? v - prev : v));
      prev = v;
    }
    return codes;
  }
  size_t ic = 0, vc = 0, ip = 0, vp = 0;
  const auto& row_cells = w.t.row_cells;
  for (size_t r = 0; r < rows && r < row_cells.size(); ++r) {
    stop();
    const int64_t dense_before = dense;
    uint32_t key = sentinel;
    if (row_cells[r] > p) {
      if (parent_vocab) {
        key = parent->vocab.ids[ip];
      } else if (is_value(parent->numeric.forms[ip])) {
        dense = parent->numeric.values[vp++];
      }
      ++ip;
    }
    if (row_cells[r] <= c) continue;
    if (!is_value(child.forms[ic++])) continue;
    const int64_t v = child.values[vc++];
    int64_t guess = 0;
    switch (pred) {
      case Predictor::none:
        break;
      case Predictor::previous:
        guess = prev;
        break;
      case Predictor::same_row:
        guess = dense;
        break;
      case Predictor::previous_row:
        guess = dense_before;
        break;
      case Predictor::context:
        guess = seen[key] ? last[key] : prev;
        last[key] = v;
        seen[key] = 1;
        break;
    }
    codes.push_back(zigzag(v - guess));
    prev = v;
  }
  return codes;
}

// Codes of vocabulary column c over the first `rows` rows with the given coding.
std::vector<uint64_t> vocab_codes(const Walk& w, uint32_t c, VocabCoding coding, uint32_t p, size_t rows) {
  const ColumnPlan& col = w.cols[c];
  const auto& ids = col.vocab.ids;
  const size_t count = w.cells_before(c, rows);
  std::vector<uint64_t> codes;
  codes.reserve(count);
  StopCheck stop;
  if (coding == VocabCoding::rank) {
    for (size_t i = 0; i < count; ++i) {
      stop();
      codes.push_back(col.stored_id[ids[i]]);
    }
    return codes;
  }
  if (coding == VocabCoding::recency) {
    RecencyRanks ranks(count, col.vocab.distinct.size());
    for (size_t i = 0; i < count; ++i) {
      stop();
      codes.push_back(static_cast<uint64_t>(ranks.use(ids[i]) + 1));
    }
    return codes;
  }
  const ColumnPlan& parent = w.cols[p];
  const auto sentinel = static_cast<uint32_t>(parent.vocab.distinct.size());
  ConditionalRanks ranks(sentinel + 1, true);
  size_t ic = 0, ip = 0;
  for (size_t r = 0; r < rows && r < w.t.row_cells.size(); ++r) {
    stop();
    uint32_t key = sentinel;
    if (w.t.row_cells[r] > p) key = parent.vocab.ids[ip++];
    if (w.t.row_cells[r] <= c) continue;
    const uint32_t id = ids[ic++];
    const size_t listed = ranks.size(key);
    const int64_t pos = ranks.use(key, id);
    codes.push_back(pos >= 0 ? static_cast<uint64_t>(pos) : listed + col.stored_id[id]);
  }
  return codes;
}

std::vector<uint64_t> codes_for(const Walk& w, uint32_t c, const ColumnDescriptor& s, size_t rows) {
  if (s.kind == Kind::vocab) return vocab_codes(w, c, s.coding, s.parent, rows);
  return numeric_codes(w, c, s.predictor, s.parent, rows);
}

// Ids ranked by count, highest first; ties keep the order of first appearance.
void rank_vocabulary(ColumnPlan& col) {
  const auto& counts = col.vocab.counts;
  col.stored_order.resize(counts.size());
  std::iota(col.stored_order.begin(), col.stored_order.end(), 0u);
  std::stable_sort(col.stored_order.begin(), col.stored_order.end(),
                   [&](uint32_t a, uint32_t b) { return counts[a] > counts[b]; });
  col.stored_id.resize(counts.size());
  for (uint32_t i = 0; i < col.stored_order.size(); ++i) col.stored_id[col.stored_order[i]] = i;
}

// The column's best representation of its own.
void choose_own(const Walk& w, uint32_t c, bool has_vocab) {
  ColumnPlan& col = w.cols[c];
  const size_t rows = std::min(w.t.row_cells.size(), kOwnRows);
  const size_t n = w.t.columns[c].cells.size();
  col.desc.index = c;
  // Codes are judged on the leading rows and scaled to the whole column.
  const size_t judged = w.cells_before(c, rows);
  const double scale = judged ? static_cast<double>(n) / static_cast<double>(judged) : 1.0;

  double numeric_total = 1e300, numeric_codes_bits = 0;
  Predictor numeric_pred = Predictor::none;
  if (col.numeric.format.kind != Kind::plain) {
    col.desc.kind = col.numeric.format.kind;
    const double raw = code_bits(numeric_codes(w, c, Predictor::none, kNoParent, rows));
    const double delta = code_bits(numeric_codes(w, c, Predictor::previous, kNoParent, rows));
    numeric_pred = delta < raw ? Predictor::previous : Predictor::none;
    numeric_codes_bits = std::min(raw, delta);
    std::vector<uint64_t> forms(col.numeric.forms.begin(),
                                col.numeric.forms.begin() + static_cast<std::ptrdiff_t>(judged));
    numeric_total = scale * (numeric_codes_bits + (col.numeric.any_form ? code_bits(forms) : 0)) +
                    text_bits(col.numeric.verbatim_bytes, col.numeric.verbatim.size());
  }

  double by_rank = 1e300, by_recency = 1e300, vocab_total = 1e300;
  if (has_vocab) {
    rank_vocabulary(col);
    by_rank = code_bits(vocab_codes(w, c, VocabCoding::rank, kNoParent, rows));
    by_recency = code_bits(vocab_codes(w, c, VocabCoding::recency, kNoParent, rows));
    vocab_total = scale * std::min(by_rank, by_recency) + text_bits(col.vocab.text_bytes, col.vocab.distinct.size());
  }

  size_t all_bytes = 0;
  for (auto cell : w.t.columns[c].cells) all_bytes += cell.size();
  const double plain_total = text_bits(all_bytes, n);

  if (numeric_total <= vocab_total && numeric_total <= plain_total) {
    col.desc.kind = col.numeric.format.kind;
    col.desc.predictor = numeric_pred;
    return;
  }
  if (has_vocab && vocab_total < plain_total) {
    col.desc.kind = Kind::vocab;
    col.desc.coding = by_recency < by_rank ? VocabCoding::recency : VocabCoding::rank;
    return;
  }
  col.desc.kind = Kind::plain;
}

struct Candidate {
  double gain;
  uint32_t child, parent;
  Predictor predictor;  // numeric children
};

bool would_cycle(const std::vector<ColumnPlan>& cols, uint32_t child, uint32_t parent) {
  for (uint32_t a = parent; a != kNoParent; a = cols[a].desc.parent)
    if (a == child) return true;
  return false;
}

// Mean magnitude of the leading values of a numeric column.
double typical_size(const NumericCells& x) {
  const size_t n = std::min<size_t>(x.values.size(), 64);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::fabs(static_cast<double>(x.values[i]));
  return n ? sum / static_cast<double>(n) * static_cast<double>(kPow10[x.format.pow10]) : 0.0;
}

// Rows of the first `rows` whose item of column c equals the item c last had beside
// the same item of column p.
size_t repeat_hits(const Walk& w, uint32_t c, uint32_t p, size_t rows) {
  const auto& ids = w.cols[c].vocab.ids;
  const auto& keys = w.cols[p].vocab.ids;
  std::vector<uint32_t> last(w.cols[p].vocab.distinct.size() + 1, UINT32_MAX);
  const auto sentinel = static_cast<uint32_t>(last.size() - 1);
  size_t hits = 0, ic = 0, ip = 0;
  for (size_t r = 0; r < rows && r < w.t.row_cells.size(); ++r) {
    uint32_t key = sentinel;
    if (w.t.row_cells[r] > p) key = keys[ip++];
    if (w.t.row_cells[r] <= c) continue;
    const uint32_t id = ids[ic++];
    hits += last[key] == id;
    last[key] = id;
  }
  return hits;
}

void choose_parents(const Walk& w) {
  const size_t rows = w.t.row_cells.size();
  const size_t sample = std::min(rows, kSampleRows);
  const auto ncols = static_cast<uint32_t>(w.cols.size());
  std::vector<Candidate> found;
  std::vector<double> size(ncols, 0);
  for (uint32_t c = 0; c < ncols; ++c)
    if (is_numeric(w.cols[c].desc.kind)) size[c] = typical_size(w.cols[c].numeric);
  for (uint32_t c = 0; c < ncols; ++c) {
    ColumnPlan& col = w.cols[c];
    // Child and parent must each stand in most rows, so that walking the rows to pair
    // their cells costs no more than the cells themselves (the decoder insists).
    if (col.desc.kind == Kind::plain || w.t.columns[c].cells.size() * 2 < rows) continue;
    const double own = code_bits(codes_for(w, c, col.desc, sample));
    const uint32_t lo = c > kParentWindow ? c - kParentWindow : 0;
    const uint32_t hi = std::min(ncols, c + kParentWindow + 1);
    std::vector<uint32_t> parents;
    for (uint32_t p = lo; p < hi; ++p) {
      const ColumnPlan& par = w.cols[p];
      if (p == c || par.desc.kind == Kind::plain || w.t.columns[p].cells.size() * 2 < rows) continue;
      // An item seen with few rows tells little about the rows it stands in.
      if (par.desc.kind == Kind::vocab && par.vocab.distinct.size() * 4 > rows) continue;
      if (col.desc.kind == Kind::vocab && par.desc.kind != Kind::vocab) continue;
      // A number is only guessed from numbers of its own kind and size (within 16x).
      if (is_numeric(col.desc.kind) && is_numeric(par.desc.kind) &&
          (par.desc.kind != col.desc.kind || size[c] > size[p] * 16 || size[p] > size[c] * 16))
        continue;
      parents.push_back(p);
    }
    // The trials: (parent, predictor) pairs.
    std::vector<std::pair<uint32_t, Predictor>> trials;
    for (uint32_t p : parents) {
      if (col.desc.kind == Kind::vocab) {
        trials.emplace_back(p, Predictor::none);
      } else if (w.cols[p].desc.kind == Kind::vocab) {
        trials.emplace_back(p, Predictor::context);
      } else {
        trials.emplace_back(p, Predictor::same_row);
        trials.emplace_back(p, Predictor::previous_row);
      }
    }
    // A full trial costs; a quick look at the leading rows picks the few worth one:
    // for vocabularies, how often the child's item repeats beside the same parent
    // item, for numbers, the bits of the guessed differences.
    const size_t keep = col.desc.kind == Kind::vocab ? kVocabTrials : kNumericTrials;
    if (trials.size() > keep) {
      std::vector<std::pair<double, size_t>> score;
      for (size_t i = 0; i < trials.size(); ++i) {
        const auto [p, pr] = trials[i];
        double bits = 0;
        if (col.desc.kind == Kind::vocab) {
          bits = -static_cast<double>(repeat_hits(w, c, p, 16 * kQuickRows));
        } else {
          for (uint64_t code : numeric_codes(w, c, pr, p, kQuickRows)) bits += std::bit_width(code);
        }
        score.emplace_back(bits, i);
      }
      std::stable_sort(score.begin(), score.end());
      std::vector<std::pair<uint32_t, Predictor>> best;
      for (size_t i = 0; i < keep; ++i) best.push_back(trials[score[i].second]);
      trials.swap(best);
    }
    for (const auto& [p, pr] : trials) {
      ColumnDescriptor trial = col.desc;
      trial.parent = p;
      if (col.desc.kind == Kind::vocab) {
        trial.coding = VocabCoding::context;
      } else {
        trial.predictor = pr;
      }
      const double bits = code_bits(codes_for(w, c, trial, sample));
      const double gain = own - bits;
      // Small estimated gains are within the noise of the estimate: keep it simple then.
      if (gain > 256 && gain > own * 0.05) found.push_back({gain, c, p, pr});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.gain > b.gain; });
  for (const Candidate& f : found) {
    ColumnPlan& col = w.cols[f.child];
    if (col.desc.parent != kNoParent || would_cycle(w.cols, f.child, f.parent)) continue;
    col.desc.parent = f.parent;
    if (col.desc.kind == Kind::vocab) {
      col.desc.coding = VocabCoding::context;
    } else {
      col.desc.predictor = f.predictor;
    }
  }
}

void visit(std::vector<ColumnPlan>& cols, uint32_t c, std::vector<uint8_t>& done, std::vector<uint32_t>& order) {
  if (done[c]) return;
  done[c] = 1;
  if (cols[c].desc.parent != kNoParent) visit(cols, cols[c].desc.parent, done, order);
  order.push_back(c);
}

// Narrowest layout: varints when most codes are small, else fixed width.
uint8_t choose_width(const std::vector<uint64_t>& codes) {
  size_t small = 0;
  uint64_t top = 0;
  for (uint64_t c : codes) {
    small += c < 128;
    top = std::max(top, c);
  }
  if (small * 2 >= codes.size()) return 0;
  uint8_t w = 1;
  while (w < 8 && (top >> (8 * w)) != 0) ++w;
  return w;
}

// True when the leading cells are mostly different: a vocabulary cannot pay then.
bool mostly_distinct(const TableColumn& col) {
  TextIndex seen;
  const size_t n = std::min<size_t>(col.cells.size(), 1024);
  for (size_t i = 0; i < n; ++i) seen.intern(col.cells[i]);
  return seen.size() * 2 > n + 32;
}

}  // namespace

TablePlan plan_table(const Table& t) {
  TablePlan plan;
  const auto ncols = static_cast<uint32_t>(t.columns.size());
  plan.columns.resize(ncols);
  Walk w{t, plan.columns};
  for (uint32_t c = 0; c < ncols; ++c) {
    ColumnPlan& col = plan.columns[c];
    col.numeric = analyze_numeric(t.columns[c]);
    const bool has_vocab = col.numeric.format.kind == Kind::plain || !mostly_distinct(t.columns[c]);
    if (has_vocab) col.vocab = analyze_vocab(t.columns[c]);
    choose_own(w, c, has_vocab);
  }
  choose_parents(w);
  std::vector<uint8_t> done(ncols, 0);
  for (uint32_t c = 0; c < ncols; ++c) visit(plan.columns, c, done, plan.order);

  for (uint32_t c = 0; c < ncols; ++c) {
    ColumnPlan& col = plan.columns[c];
    ColumnDescriptor& s = col.desc;
    if (s.kind == Kind::plain) continue;
    if (s.kind == Kind::vocab) {
      if (s.coding == VocabCoding::recency) {
        // Stored in order of first appearance.
        std::iota(col.stored_order.begin(), col.stored_order.end(), 0u);
        std::iota(col.stored_id.begin(), col.stored_id.end(), 0u);
      }
      s.vocab_size = col.vocab.distinct.size();
      col.codes = codes_for(w, c, s, t.row_cells.size());
      continue;
    }
    const ColumnDescriptor& f = col.numeric.format;
    s.decimal = f.decimal;
    s.binary32 = f.binary32;
    s.date = f.date;
    s.pow10 = f.pow10;
    s.prefix = f.prefix;
    s.suffix = f.suffix;
    s.forms = col.numeric.any_form;
    col.codes = codes_for(w, c, s, t.row_cells.size());
    s.width = choose_width(col.codes);
  }
  return plan;
}

}  // namespace qz7::columnar
