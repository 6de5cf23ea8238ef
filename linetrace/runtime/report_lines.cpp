// The lines that changed hands, as the report describes them
// (report_collect.h): each thread's bytes of each object of the line, the
// code that touched it, the line's kind and the padding that would part
// its threads; the lines handed on once; and the pairs of lines an
// adjacent-line prefetcher would move together.
//
// Each change of hands was judged as it was made (access.cpp): true where
// the thread taking the line touched a byte another thread had written
// since it last had the line, which padding cannot save; false where it
// touched only bytes nobody else wrote meanwhile, which padding would
// save.  A line is falsely shared where at least half of its changes of
// hands were false, truly shared otherwise, and both counts are said.
#include "report_collect.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace linetrace {
namespace {

// A thread's counts added to those of `counts`, by thread.
void
add_counts(std::vector<ThreadCounts> &counts, const ThreadCounts &more)
{
	const auto at = std::lower_bound(counts.begin(), counts.end(),
	    more.thread, [](const ThreadCounts &c, std::uint32_t thread) {
		    return c.thread < thread;
	    });
	if (at != counts.end() && at->thread == more.thread) {
		at->reads += more.reads;
		at->writes += more.writes;
		return;
	}
	counts.insert(at, more);
}

// Each thread's bytes of the line, an entry for each object it touched,
// from its first byte to its last; the thread's counts of the line are the
// object's where it touched one object alone.
void
add_objects(ReportedLine &out, const ThreadLine &p, const Line *s, Namer &namer)
{
	const Mask read = p.read_mask.load(std::memory_order_relaxed),
		   written = p.write_mask.load(std::memory_order_relaxed);
	const Mask bytes = read | written;
	out.threads.insert(p.thread);
	out.more_threads += p.folded;
	add_counts(out.counts, {p.thread, p.reads, p.writes});
	const std::size_t before = out.objects.size();	// the thread's after
	// Each run of the bytes it touched, found by their bits: a line's
	// records are tens, each of a byte or a few.
	for (Mask rest = bytes; rest != 0;) {
		unsigned b = static_cast<unsigned>(__builtin_ctzll(rest));
		const Mask run = rest >> b;
		const unsigned end = ~run == 0
		    ? line_size - 1
		    : b + static_cast<unsigned>(__builtin_ctzll(~run)) - 1;
		rest = end + 1 < line_size ? rest & (~Mask{0} << (end + 1)) : 0;
		// The run, split where one object ends and another begins.
		while (b <= end) {
			Holder h = namer.holder(out.line + b, s);
			const std::uintptr_t stop =
			    std::min<std::uintptr_t>(h.end - out.line, end + 1);
			ReportedObject o;
			o.symbol = std::move(h.symbol);
			o.offset = out.line + b - h.start;
			o.size = stop - b;
			o.thread = p.thread;
			const Mask mine =
			    bytes_of(b, static_cast<unsigned>(stop - b));
			o.read = (read & mine) != 0;
			o.written = (written & mine) != 0;
			o.first = b;
			o.last = static_cast<unsigned>(stop - 1);
			o.named = h.named;
			o.assumed = h.assumed;
			b = static_cast<unsigned>(stop);
			// A gap of bytes it did not touch in one object of
			// its own does not make the object two.
			if (ReportedObject *last = out.objects.size() == before
				? nullptr
				: &out.objects.back();
			    last != nullptr && last->symbol == o.symbol &&
			    last->offset + (o.first - last->first) ==
				o.offset) {
				last->size = o.last - last->first + 1;
				last->last = o.last;
				last->read = last->read || o.read;
				last->written = last->written || o.written;
				continue;
			}
			out.objects.push_back(std::move(o));
		}
	}
	if (out.objects.size() == before + 1) {
		ReportedObject &alone = out.objects.back();
		alone.counted = true;
		alone.reads = p.reads;
		alone.writes = p.writes;
	}
}

void
add_sites(std::map<std::uintptr_t, std::uint64_t> &sites, const ThreadLine &p)
{
	for (const Site &s : p.sites)
		if (s.pc != 0)
			sites[s.pc] += s.count;
	if (p.more != nullptr)
		for (const Site &s : p.more->sites)
			if (s.pc != 0)
				sites[s.pc] += s.count;
}

// `loads`: the load map's generation its code is named in.
void
order_objects_and_sites(ReportedLine &out,
    const std::map<std::uintptr_t, std::uint64_t> &sites, Namer &namer,
    std::uint64_t loads)
{
	std::sort(out.objects.begin(), out.objects.end(),
	    [](const ReportedObject &a, const ReportedObject &b) {
		    return a.first != b.first ? a.first < b.first
					      : a.thread < b.thread;
	    });
	// Sites by source line: a load and a store of one statement are one.
	std::map<std::tuple<std::string_view, int, std::string_view>,
	    ReportedSite>
	    by;
	for (const auto &[pc, count] : sites) {
		const Code *c = namer.place(pc, loads);
		ReportedSite &site = by[{c->file, c->line, c->function}];
		site.code = c;
		site.count += count;
	}
	for (const auto &[where, site] : by)
		out.sites.push_back(site);
	std::stable_sort(out.sites.begin(), out.sites.end(),
	    [](const ReportedSite &a, const ReportedSite &b) {
		    return a.count > b.count;
	    });
}

// A thread's part of a line: its bytes first to last, and the object that
// holds the first.
struct AdvisedPart {
	const ReportedObject *object = nullptr;
	unsigned first = 0, last = 0;
	Mask written = 0;  // the bytes of it its thread wrote
};

// What of the line `s` is p's own: what it wrote, and what it read that
// none of the other takers wrote.  Reading another's bytes is true
// sharing, which no padding parts, and a driver or a monitor that reads
// every worker's slot would otherwise have a part over all of theirs.
// What the line's first thread wrote before another came, and did not
// touch again once the line was shared, it set up: a worker that clears
// the array before the others count in it would otherwise have a part
// over all of their slots.  Every byte a thread touches of a shared line
// has its tenure noted, as it takes the line or writes more of it, but
// not a record's that others were added into.
Mask
own_bytes(const ThreadLine &p, const std::vector<const ThreadLine *> &takers,
    const Line &s)
{
	Mask others_wrote = 0;
	for (const ThreadLine *q : takers)
		if (q->thread != p.thread)
			others_wrote |=
			    q->write_mask.load(std::memory_order_relaxed);
	Mask written = p.write_mask.load(std::memory_order_relaxed);
	if (p.thread == s.founder && p.folded == 0) {
		for (unsigned part = 0; part < line_size / part_size; part++)
			if (p.touched_in[part] == 0)
				written &= ~(part_bits << (part * part_size));
	}
	return written |
	    (p.read_mask.load(std::memory_order_relaxed) & ~others_wrote);
}

// What threads of no part of their own (no false changes of hands) wrote
// and those with parts read, and none of them wrote: a flag the workers
// read beside their counters, which is then a part of its own, whether or
// not its one write was judged false.
Mask
set_bytes(const std::vector<const ThreadLine *> &takers)
{
	Mask set = 0, read = 0, parted = 0;
	for (const ThreadLine *q : takers) {
		const Mask wrote =
		    q->write_mask.load(std::memory_order_relaxed);
		if (q->taken.falsely == 0) {
			set |= wrote;
			continue;
		}
		read |= q->read_mask.load(std::memory_order_relaxed);
		parted |= wrote;
	}
	return set & read & ~parted;
}

// The part of p's thread over the bytes `own`, named by the object that
// holds its first byte; false where an object of it has no name.
bool
name_part(
    const ReportedLine &out, const ThreadLine &p, Mask own, AdvisedPart &part)
{
	part.first = static_cast<unsigned>(__builtin_ctzll(own));
	part.last = static_cast<unsigned>(63 - __builtin_clzll(own));
	for (const ReportedObject &o : out.objects) {
		if (o.thread != p.thread || o.last < part.first ||
		    o.first > part.last)
			continue;
		if (!o.named)
			return false;
		if (o.first <= part.first)
			part.object = &o;
	}
	return part.object != nullptr;
}

// The parts of the threads whose changes of hands padding would save, in
// order of their bytes; none where one is not named or two interleave.
std::vector<AdvisedPart>
parts_to_advise(const ReportedLine &out,
    const std::vector<const ThreadLine *> &takers, const Line &s)
{
	std::vector<AdvisedPart> parts;
	const auto add = [&](const ThreadLine &p, Mask own) {
		AdvisedPart part;
		if (!name_part(out, p, own, part))
			return false;
		part.written =
		    own & p.write_mask.load(std::memory_order_relaxed);
		parts.push_back(part);
		return true;
	};
	for (const ThreadLine *p : takers) {
		const Mask own =
		    p->taken.falsely != 0 ? own_bytes(*p, takers, s) : 0;
		if (own != 0 && !add(*p, own))
			return {};
	}
	// Named as the thread that wrote its first byte names it.
	if (const Mask set = set_bytes(takers); set != 0)
		for (const ThreadLine *q : takers)
			if (q->taken.falsely == 0 &&
			    (q->write_mask.load(std::memory_order_relaxed) >>
				    __builtin_ctzll(set) &
				1) != 0) {
				if (!add(*q, set))
					return {};
				break;
			}
	std::sort(parts.begin(), parts.end(),
	    [](const AdvisedPart &a, const AdvisedPart &b) {
		    return a.first < b.first;
	    });
	// Threads that read the same bytes, which none of them writes, share
	// them without moving the line: a limit two readers look at beside a
	// counter is one part, not two that interleave.
	std::vector<AdvisedPart> apart;
	for (const AdvisedPart &part : parts) {
		if (apart.empty() || part.first > apart.back().last) {
			apart.push_back(part);
			continue;
		}
		AdvisedPart &before = apart.back();
		const unsigned last = std::min(part.last, before.last);
		if (((part.written | before.written) &
			bytes_of(part.first, last - part.first + 1)) != 0)
			return {};
		before.last = std::max(before.last, part.last);
		before.written |= part.written;
	}
	return apart;
}

std::string
part_name(const std::string &symbol, std::uintptr_t offset)
{
	return symbol + "+" + std::to_string(offset);
}

// "60 bytes between count+0 and count+4"; of more gaps, "56 bytes after
// each of slots+0, slots+8 and slots+16", or each gap with its bytes.
std::string
gaps_text(const std::vector<PaddingGap> &gaps)
{
	const PaddingGap &first = gaps.front();
	if (gaps.size() == 1)
		return std::to_string(first.bytes) + " bytes between " +
		    part_name(first.after_symbol, first.after_offset) +
		    " and " +
		    part_name(first.before_symbol, first.before_offset);
	const bool alike = std::all_of(gaps.begin(), gaps.end(),
	    [&](const PaddingGap &g) { return g.bytes == first.bytes; });
	std::string text = alike
	    ? std::to_string(first.bytes) + " bytes after each of "
	    : std::string();
	for (std::size_t i = 0; i < gaps.size(); i++) {
		const PaddingGap &g = gaps[i];
		text += i == 0 ? "" : i + 1 == gaps.size() ? " and " : ", ";
		if (!alike)
			text += std::to_string(g.bytes) +
			    (i == 0 ? " bytes after " : " after ");
		text += part_name(g.after_symbol, g.after_offset);
	}
	return text +
	    ", each thread's part then a line on from the one before where "
	    "the object starts as now";
}

// Padding that gives each thread that took the line a line of its own:
// however many there are, not only the two that took it most, or the
// others would still share.  The threads are those with false changes of
// hands (one that only set the line up is no matter); each one's part
// runs from the first byte it wrote, or read that none of the others
// wrote, to its last.  Parts that interleave cannot be parted by padding.
// Between each part and the next goes what puts the next a line on from
// it: the parts lie in one line now, so with the object where it starts
// now each then has a line to itself.  Where the object may start
// elsewhere once padded, each part aligned to the line parts them
// wherever it starts.
// Advice is given only between objects a user can find in the source.
void
advise(ReportedLine &out, const std::vector<const ThreadLine *> &takers,
    const Line &s)
{
	if (out.kind != "false" || takers.size() < 2)
		return;
	const std::vector<AdvisedPart> parts = parts_to_advise(out, takers, s);
	if (parts.size() < 2)
		return;
	// Each named as the object that holds its first byte names it.
	const auto offset = [](const AdvisedPart &part) {
		return part.object->offset + (part.first - part.object->first);
	};
	for (std::size_t i = 1; i < parts.size(); i++) {
		const AdvisedPart &a = parts[i - 1], &b = parts[i];
		out.gaps.push_back({a.object->symbol, b.object->symbol,
		    offset(a), offset(b), line_size - (b.first - a.first)});
	}
	out.padding_bytes = out.gaps.front().bytes;
	out.part_alignment = line_size;
	out.padding = gaps_text(out.gaps) + ", or " +
	    (parts.size() == 2 ? std::string("each thread's part")
			       : "each of the " + std::to_string(parts.size()) +
			" threads' parts") +
	    " aligned to 64 bytes (128 where lines are fetched in pairs)";
}

// The records of a line as the directory has them, of every thread.
std::vector<const ThreadLine *>
records_of(std::uintptr_t entry)
{
	std::vector<const ThreadLine *> r;
	if ((entry & tag_bits) != 0) {
		r.push_back(
		    reinterpret_cast<const ThreadLine *>(entry & ~tag_bits));
		return r;
	}
	const auto *s = reinterpret_cast<const Line *>(entry);
	for (const ThreadLine *m = s->members.load(std::memory_order_acquire);
	     m != nullptr; m = m->next_member)
		r.push_back(m);
	return r;
}

std::set<std::uint32_t>
writers(const std::vector<const ThreadLine *> &records)
{
	std::set<std::uint32_t> w;
	for (const ThreadLine *p : records)
		if (p->write_mask.load(std::memory_order_relaxed) != 0)
			w.insert(p->thread);
	return w;
}

// The objects and sites of the records of a line's directory entry
// `entry`, added to `out` and `sites`.
void
add_records(ReportedLine &out, std::map<std::uintptr_t, std::uint64_t> &sites,
    std::uintptr_t entry, const std::vector<const ThreadLine *> &records,
    Namer &namer)
{
	const auto *shared = (entry & tag_bits) == 0
	    ? reinterpret_cast<const Line *>(entry)
	    : nullptr;
	for (const ThreadLine *p : records) {
		add_objects(out, *p, shared, namer);
		add_sites(sites, *p);
	}
}

// A line's address, its directory entry and the records of that entry.
struct EntryRecords {
	std::uintptr_t line = 0, entry = 0;
	std::vector<const ThreadLine *> records;
};

// Two lines of a 128-byte block as one prediction, the second's bytes
// numbered on from the first's.
ReportedLine
describe_pair(
    const EntryRecords &first, const EntryRecords &second, Namer &namer)
{
	ReportedLine l;
	l.line = first.line;
	l.kind = "adjacent";
	std::map<std::uintptr_t, std::uint64_t> sites;
	add_records(l, sites, first.entry, first.records, namer);
	ReportedLine next;
	next.line = second.line;
	add_records(next, sites, second.entry, second.records, namer);
	for (ReportedObject &o : next.objects) {
		o.first += line_size;
		o.last += line_size;
		l.objects.push_back(o);
	}
	for (const ThreadCounts &c : next.counts)
		add_counts(l.counts, c);
	l.threads.insert(next.threads.begin(), next.threads.end());
	order_objects_and_sites(l, sites, namer, any_generation);
	l.padding = "the two lines are fetched as a pair by an "
		    "adjacent-line prefetcher: 128 bytes apart would part them";
	l.padding_bytes = line_size;
	return l;
}

}  // namespace

SharedLines
find_shared_lines()
{
	SharedLines found;
	for (const Line *s = all_lines(); s != nullptr; s = s->next) {
		std::uint64_t changes = 0;
		for (const ThreadLine *m =
			 s->members.load(std::memory_order_acquire);
		     m != nullptr; m = m->next_member)
			changes += taken_count(*m);
		if (changes == 1)
			found.once.push_back(s);
		else if (changes > 1)
			found.ranked.emplace_back(changes, s);
	}
	std::stable_sort(found.ranked.begin(), found.ranked.end(),
	    [](const auto &a, const auto &b) { return a.first > b.first; });
	return found;
}

ReportedLine
describe_line(const Line &s, Namer &namer)
{
	ReportedLine out;
	out.line = s.line;
	std::vector<const ThreadLine *> members, takers;
	for (const ThreadLine *m = s.members.load(std::memory_order_acquire);
	     m != nullptr; m = m->next_member) {
		members.push_back(m);
		if (taken_count(*m) > 0)
			takers.push_back(m);
	}
	for (const ThreadLine *m : takers) {
		out.transfers += m->taken.count();
		out.false_transfers += m->taken.falsely;
	}
	// As most of its changes of hands were: a driver's few reads of
	// the workers' slots are a few true changes among their false ones.
	out.kind = 2 * out.false_transfers >= out.transfers ? "false" : "true";
	std::map<std::uintptr_t, std::uint64_t> sites;
	for (const ThreadLine *m : members) {
		add_objects(out, *m, &s, namer);
		add_sites(sites, *m);
	}
	order_objects_and_sites(out, sites, namer, s.loads);
	advise(out, takers, s);
	return out;
}

// Two lines of one 128-byte block, written by different threads, none
// writing both.
std::vector<ReportedLine>
adjacent_predictions(Namer &namer)
{
	std::vector<ReportedLine> out;
	std::uintptr_t pending = 0, pending_entry = 0;
	each_entry_near_others([&](std::uintptr_t line, std::uintptr_t entry) {
		if (line % (2 * line_size) == 0) {
			pending = line;
			pending_entry = entry;
			return;
		}
		if (pending_entry == 0 || pending + line_size != line)
			return;
		const std::uintptr_t first_entry = pending_entry;
		pending_entry = 0;
		const auto first = records_of(first_entry),
			   second = records_of(entry);
		// A line that changed hands is reported as such already.
		std::uint64_t took = 0;
		for (const ThreadLine *p : first)
			took += taken_count(*p);
		for (const ThreadLine *p : second)
			took += taken_count(*p);
		if (took > 0)
			return;
		const auto a = writers(first), b = writers(second);
		std::vector<std::uint32_t> both;
		std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
		    std::back_inserter(both));
		if (a.empty() || b.empty() || !both.empty())
			return;
		out.push_back(describe_pair({pending, first_entry, first},
		    {line, entry, second}, namer));
	});
	return out;
}

std::vector<HandedOnce>
handed_once(const std::vector<const Line *> &once, Namer &namer)
{
	std::map<std::string, HandedOnce> by;
	for (const Line *s : once) {
		const ThreadLine *taker = nullptr;
		for (const ThreadLine *m =
			 s->members.load(std::memory_order_acquire);
		     m != nullptr; m = m->next_member)
			if (taken_count(*m) > 0)
				taker = m;
		if (taker == nullptr)
			continue;
		const Mask bytes =
		    taker->read_mask.load(std::memory_order_relaxed) |
		    taker->write_mask.load(std::memory_order_relaxed);
		const unsigned first = bytes == 0
		    ? 0
		    : static_cast<unsigned>(__builtin_ctzll(bytes));
		std::string symbol = namer.holder(s->line + first, s).symbol;
		HandedOnce &h = by[symbol];
		if (h.lines++ == 0)
			h.symbol = std::move(symbol);
		for (const ThreadLine *m =
			 s->members.load(std::memory_order_acquire);
		     m != nullptr; m = m->next_member)
			h.threads.insert(m->thread);
	}
	std::vector<HandedOnce> out;
	out.reserve(by.size());
	for (auto &entry : by)
		out.push_back(std::move(entry.second));
	std::stable_sort(out.begin(), out.end(),
	    [](const HandedOnce &a, const HandedOnce &b) {
		    return a.lines > b.lines;
	    });
	return out;
}

}  // namespace linetrace
