/* quillet_scaling: documents converted in parallel through the C API.  The
 * corpus is cut into its documents and dealt out to T threads in shares of
 * about equal size.  Each thread makes a parser and an HTML renderer of its
 * own, converts its share once untimed, checking every document's HTML
 * against what one thread alone made of it, and then, from a common start
 * signal, converts its share the given number of passes.  The throughput of
 * T threads is the bytes converted over the time from the start signal to
 * the last thread's finish.  With --processes, the same shares are
 * converted by as many processes as well, which share no address space and
 * no allocator: what the machine allows when nothing at all is shared.  The
 * counts take turns round after round, so that a busy phase of a shared
 * machine weighs on all of them, and each one's median counts.  With
 * --list-shares it prints the shares instead, for the Tcl-level
 * measurement to use the same ones. */
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buffer.h"
#include "corpus.h"
#include "html.h"
#include "driver.h"
#include "markdown.h"

namespace {

/* The thread counts measured by default, up to the processors at hand. */
constexpr size_t DEFAULT_THREADS[] = {1, 2, 4, 8};
/* The target's thread count: this many, or the processors if fewer. */
constexpr size_t TARGET_THREADS = 8;
constexpr double TARGET_EFFICIENCY = 0.85;

/* A parser with all extensions and an HTML renderer, as quillet_bench
 * drives them.  The parser
 * keeps a pointer to the renderer's record, so a converter stays where it
 * was made. */
struct converter {
	ql_callbacks callbacks;
	html_render_options options;
	ql_markdown *md = nullptr;

	converter()
	{
		qlhtml_renderer(&callbacks, &options, 0);
		md = ql_markdown_new(ALL_EXTENSION_BITS, BENCH_MAX_NESTING, &callbacks, &options);
	}
	~converter() { ql_markdown_free(md); }
	converter(const converter &) = delete;
	converter &operator=(const converter &) = delete;

	/* Converts one document into an output buffer of its own, growing by
	 * the document's size as the quillet command's does, and returns the
	 * buffer; null without memory. */
	buf *convert(const char *text, size_t size)
	{
		buf *ob = bufnew(size ? size : 64);
		if (ob)
			ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(text), size, md);
		return ob;
	}

	/* A fingerprint of the document's HTML; 0 without memory. */
	size_t fingerprint(const char *text, size_t size)
	{
		buf *ob = convert(text, size);
		if (!ob)
			return 0;
		const size_t hash =
			std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(ob->data), ob->size));
		bufrelease(ob);
		return hash | 1;
	}
};

struct run_options {
	std::string corpus = QUILLET_BENCH_DEFAULT_CORPUS;
	std::string manifest; /* empty: the one beside the corpus, if any */
	bool no_manifest = false;
	std::vector<size_t> threads;
	int passes = 16;
	int rounds = 21;
	bool pin = false;
	bool processes = false; /* the same counts of processes too */
	size_t list_shares = 0; /* nonzero: print this many shares and stop */
};

void usage(FILE *out)
{
	std::fprintf(out,
		"usage: quillet_scaling ?option ...?\n"
		"  --corpus FILE       the Markdown to convert (default %s)\n"
		"  --manifest FILE     the corpus's documents (default: NAME-manifest.tsv beside NAME.md)\n"
		"  --no-manifest       cut the corpus after a blank line every 16 KiB instead\n"
		"  --threads LIST      thread counts, such as 1,2,4,8 (default: those of 1,2,4,8 that the\n"
		"                      processors at hand allow, and their number if that is less than 8)\n"
		"  --passes N          conversions of each share per measurement (default 16)\n"
		"  --rounds N          measurements per count (default 21)\n"
		"  --pin               bind worker i to the i-th processor this process may use\n"
		"  --processes         the same counts of processes too, each converting a share\n"
		"  --list-shares N     print N shares of the documents (share, offset, size) and stop\n",
		QUILLET_BENCH_DEFAULT_CORPUS);
}

bool parse_count(const char *word, size_t &count)
{
	char *end;
	const long value = std::strtol(word, &end, 10);
	if (end == word || *end || value < 1 || value > 1024)
		return false;
	count = static_cast<size_t>(value);
	return true;
}

bool parse_thread_list(const std::string &list, std::vector<size_t> &threads)
{
	threads.clear();
	size_t start = 0;
	while (start <= list.size()) {
		size_t comma = list.find(',', start);
		if (comma == std::string::npos)
			comma = list.size();
		size_t count;
		if (!parse_count(list.substr(start, comma - start).c_str(), count))
			return false;
		threads.push_back(count);
		start = comma + 1;
	}
	return !threads.empty();
}

bool parse_arguments(int argc, char **argv, run_options &s)
{
	for (int i = 1; i < argc; ++i) {
		const std::string word = argv[i];
		const bool has_value = i + 1 < argc;
		size_t count;
		if (word == "--corpus" && has_value) {
			s.corpus = argv[++i];
		} else if (word == "--manifest" && has_value) {
			s.manifest = argv[++i];
		} else if (word == "--no-manifest") {
			s.no_manifest = true;
		} else if (word == "--threads" && has_value) {
			if (!parse_thread_list(argv[++i], s.threads))
				return false;
		} else if (word == "--passes" && has_value) {
			if (!parse_count(argv[++i], count))
				return false;
			s.passes = static_cast<int>(count);
		} else if (word == "--rounds" && has_value) {
			if (!parse_count(argv[++i], count))
				return false;
			s.rounds = static_cast<int>(count);
		} else if (word == "--pin") {
			s.pin = true;
		} else if (word == "--processes") {
			s.processes = true;
		} else if (word == "--list-shares" && has_value) {
			if (!parse_count(argv[++i], s.list_shares))
				return false;
		} else {
			return false;
		}
	}
	return true;
}

/* The processors this process may run on, in order. */
std::vector<int> usable_processors()
{
	std::vector<int> processors;
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0) {
		for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
			if (CPU_ISSET(cpu, &set))
				processors.push_back(cpu);
	}
	if (processors.empty())
		processors.push_back(-1);
	return processors;
}

std::vector<size_t> default_threads(size_t processors)
{
	std::vector<size_t> threads;
	for (size_t count : DEFAULT_THREADS)
		if (count <= processors)
			threads.push_back(count);
	if (processors < TARGET_THREADS && threads.back() != processors)
		threads.push_back(processors);
	return threads;
}

void bind_to(int cpu)
{
	if (cpu < 0)
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

/* The calling thread's minor page faults and involuntary context switches
 * so far. */
struct thread_usage {
	long faults = 0;
	long preemptions = 0;

	static thread_usage now()
	{
		struct rusage usage;
		thread_usage u;
		if (getrusage(RUSAGE_THREAD, &usage) == 0) {
			u.faults = usage.ru_minflt;
			u.preemptions = usage.ru_nivcsw;
		}
		return u;
	}
};

/* Processor time spent by the whole machine, and by this process, so
 * far: what other work took during a measurement is the difference. */
struct machine_time {
	double all = 0;  /* seconds of every processor not idle, from /proc/stat */
	double self = 0; /* seconds of this process, all its threads, and of its children that ended */

	static machine_time now()
	{
		machine_time t;
		if (FILE *stat = std::fopen("/proc/stat", "r")) {
			unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
			if (std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
			                &iowait, &irq, &softirq, &steal) == 8)
				t.all = static_cast<double>(user + nice + system + irq + softirq + steal) /
				        static_cast<double>(sysconf(_SC_CLK_TCK));
			std::fclose(stat);
		}
		for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
			struct rusage usage;
			if (getrusage(who, &usage) == 0)
				t.self += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
		}
		return t;
	}

	static double seconds_of(const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; }
};

/* What the corpus and its reference HTML are, shared read-only. */
struct corpus_view {
	const std::vector<char> &text;
	const std::vector<corpus_document> &documents;
	const std::vector<size_t> &fingerprints; /* of each document's HTML, made by one thread */
};

double clock_seconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* What one worker did in one measurement; plain bytes, as a process sends
 * them back through a pipe, and a cache line each, as every thread writes
 * its own. */
struct alignas(64) worker_report {
	double finish = 0;     /* clock_seconds when the timed passes ended */
	size_t mismatches = 0; /* documents whose HTML differed from the reference */
	bool no_parser = false;
	bool lost = false;     /* a process that sent no report */
	thread_usage usage;    /* faults and preemptions during the timed passes */
};

/* A worker's life: a converter of its own, its share converted once and
 * checked, then, from the start signal that wait_for_start waits for, the
 * timed passes. */
template <typename Wait>
void convert_share(const corpus_view &corpus, const std::vector<size_t> &share, int passes, int cpu,
                   Wait wait_for_start, worker_report &report)
{
	bind_to(cpu);
	converter c;
	report.no_parser = !c.md;
	for (size_t index : share) {
		const corpus_document &d = corpus.documents[index];
		if (c.md && c.fingerprint(corpus.text.data() + d.offset, d.size) != corpus.fingerprints[index])
			++report.mismatches;
	}
	wait_for_start();
	if (!c.md)
		return;

	const thread_usage before = thread_usage::now();
	for (int pass = 0; pass < passes; ++pass) {
		for (size_t index : share) {
			const corpus_document &d = corpus.documents[index];
			bufrelease(c.convert(corpus.text.data() + d.offset, d.size));
		}
	}
	report.finish = clock_seconds();
	const thread_usage after = thread_usage::now();
	report.usage.faults = after.faults - before.faults;
	report.usage.preemptions = after.preemptions - before.preemptions;
}

/* The workers of one measurement: the time of the start signal and each
 * one's report. */
struct measurement {
	double opened = 0;
	std::vector<worker_report> reports;
};

/* Where worker i runs: bound to the i-th processor at hand, or anywhere. */
struct placement {
	const std::vector<int> &processors;
	bool pin;

	int cpu_of(size_t worker) const { return pin ? processors[worker % processors.size()] : -1; }
};

/* The threads say they are ready; the measuring thread notes the time and
 * opens the gate. */
struct start_gate {
	std::atomic<size_t> ready{0};
	std::atomic<bool> open{false};

	void wait()
	{
		ready.fetch_add(1, std::memory_order_acq_rel);
		while (!open.load(std::memory_order_acquire))
			std::this_thread::yield();
	}

	double open_when_ready(size_t threads)
	{
		while (ready.load(std::memory_order_acquire) < threads)
			std::this_thread::yield();
		const double opened = clock_seconds();
		open.store(true, std::memory_order_release);
		return opened;
	}
};

measurement measure_threads(const corpus_view &corpus, const std::vector<std::vector<size_t>> &shares, int passes,
                            const placement &where)
{
	measurement m;
	m.reports.resize(shares.size());
	start_gate gate;
	std::vector<std::thread> threads;
	for (size_t i = 0; i < shares.size(); ++i)
		threads.emplace_back([&, i] {
			convert_share(corpus, shares[i], passes, where.cpu_of(i), [&] { gate.wait(); }, m.reports[i]);
		});
	m.opened = gate.open_when_ready(threads.size());
	for (std::thread &t : threads)
		t.join();
	return m;
}

/* A pipe whose ends close with it. */
struct pipe_pair {
	int read_end = -1, write_end = -1;

	pipe_pair()
	{
		int ends[2];
		if (pipe(ends) == 0) {
			read_end = ends[0];
			write_end = ends[1];
		}
	}
	~pipe_pair()
	{
		close_read();
		close_write();
	}
	pipe_pair(const pipe_pair &) = delete;
	pipe_pair &operator=(const pipe_pair &) = delete;

	bool ok() const { return read_end >= 0; }
	void close_read() { close_end(read_end); }
	void close_write() { close_end(write_end); }

	static void close_end(int &fd)
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
};

/* Reads exactly size bytes; false at an early end or an error. */
bool read_whole(int fd, void *data, size_t size)
{
	char *at = static_cast<char *>(data);
	while (size) {
		const ssize_t got = read(fd, at, size);
		if (got <= 0)
			return false;
		at += got;
		size -= static_cast<size_t>(got);
	}
	return true;
}

/* A child's start signal: a byte to say it is ready, then the end of the
 * start pipe, which the parent closes for all children at once.  Should
 * either fail, the child starts at once and its figure is off, no worse. */
void wait_in_child(pipe_pair &ready, pipe_pair &start)
{
	const char byte = 1;
	if (write(ready.write_end, &byte, 1) != 1)
		return;
	ready.close_write();
	char none;
	while (read(start.read_end, &none, 1) > 0)
		;
}

/* The same work in processes of their own, which share nothing with each
 * other but the corpus's pages, copied on write: not the address space, not
 * the allocator.  Each child says it is ready with a byte, and all of them
 * start when the parent closes the start pipe; a child that ends without a
 * report is marked lost. */
measurement measure_processes(const corpus_view &corpus, const std::vector<std::vector<size_t>> &shares, int passes,
                              const placement &where)
{
	measurement m;
	m.reports.resize(shares.size());
	pipe_pair ready, start;
	std::vector<std::unique_ptr<pipe_pair>> results;
	std::vector<pid_t> children;
	std::fflush(stdout);
	for (size_t i = 0; i < shares.size() && ready.ok() && start.ok(); ++i) {
		results.push_back(std::make_unique<pipe_pair>());
		const pid_t pid = results.back()->ok() ? fork() : -1;
		if (pid == 0) {
			ready.close_read();
			start.close_write();
			worker_report report;
			convert_share(corpus, shares[i], passes, where.cpu_of(i), [&] { wait_in_child(ready, start); },
			              report);
			const bool sent = write(results.back()->write_end, &report, sizeof report) == sizeof report;
			_exit(sent ? 0 : 1);
		}
		results.back()->close_write();
		if (pid < 0)
			break; /* the shares from this one on are reported lost */
		children.push_back(pid);
	}
	ready.close_write();
	char bytes[64];
	for (size_t said = 0; said < children.size();) {
		const ssize_t got = read(ready.read_end, bytes, std::min(sizeof bytes, children.size() - said));
		if (got <= 0)
			break;
		said += static_cast<size_t>(got);
	}
	m.opened = clock_seconds();
	start.close_write();
	for (size_t i = 0; i < m.reports.size(); ++i) {
		worker_report &report = m.reports[i];
		const bool sent = i < children.size() && read_whole(results[i]->read_end, &report, sizeof report);
		report.lost = !sent;
	}
	for (pid_t child : children)
		waitpid(child, nullptr, 0);
	return m;
}

enum class worker_kind { threads, processes };

const char *name_of(worker_kind kind)
{
	return kind == worker_kind::threads ? "threads" : "processes";
}

/* The figures of one kind and count of workers over all rounds. */
struct series {
	worker_kind kind;
	size_t workers;
	std::vector<std::vector<size_t>> shares;
	std::vector<double> seconds;   /* the last worker's finish, per round */
	std::vector<double> imbalance; /* the last finish over the mean finish, per round */
	long faults = 0;
	long preemptions = 0;
	double others = 0;  /* processor seconds of other work during the measurements */
	double elapsed = 0; /* seconds the measurements took, workers' start and end included */
};

/* What went wrong with a worker, or null. */
const char *fault_of(const worker_report &r)
{
	if (r.lost)
		return "a process ended without its report";
	if (r.no_parser)
		return "a parser could not be made";
	if (r.mismatches)
		return "a worker's HTML differs from what one thread alone makes";
	return nullptr;
}

/* Adds a measurement to its series; false, with a message, when a worker
 * failed. */
bool record(series &s, const measurement &m)
{
	double last = 0, sum = 0;
	for (const worker_report &r : m.reports) {
		if (const char *fault = fault_of(r)) {
			std::fprintf(stderr, "quillet_scaling: %zu %s: %s\n", s.workers, name_of(s.kind), fault);
			return false;
		}
		const double seconds = r.finish - m.opened;
		last = std::max(last, seconds);
		sum += seconds;
		s.faults += r.usage.faults;
		s.preemptions += r.usage.preemptions;
	}
	s.seconds.push_back(last);
	s.imbalance.push_back(last / (sum / static_cast<double>(m.reports.size())));
	return true;
}

/* One round of a series: a measurement, checked and recorded with what
 * other work the machine did meanwhile. */
bool measure_round(series &s, const corpus_view &corpus, int passes, const placement &where)
{
	const machine_time before = machine_time::now();
	const auto start = std::chrono::steady_clock::now();
	const measurement m = s.kind == worker_kind::threads ? measure_threads(corpus, s.shares, passes, where)
	                                                     : measure_processes(corpus, s.shares, passes, where);
	const auto stop = std::chrono::steady_clock::now();
	const machine_time after = machine_time::now();
	s.others += std::max(0.0, (after.all - before.all) - (after.self - before.self));
	s.elapsed += std::chrono::duration<double>(stop - start).count();
	return record(s, m);
}

std::string load_average()
{
	double load[3];
	if (getloadavg(load, 3) != 3)
		return "unknown";
	char text[64];
	std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
	return text;
}

/* The median seconds of one worker of the same kind, or 0 when that
 * series was not measured. */
double one_worker_seconds(const std::vector<series> &all, worker_kind kind)
{
	for (const series &r : all)
		if (r.kind == kind && r.workers == 1)
			return median(r.seconds);
	return 0;
}

void print_table(const std::vector<series> &all, size_t bytes, const run_options &s)
{
	std::printf("%-10s %7s %10s %9s %9s %11s %13s %13s %10s %12s\n", "workers", "count", "median ms", "MB/s",
	            "speedup", "efficiency", "slowest/mean", "faults/round", "preempted", "others busy");
	for (const series &r : all) {
		const double seconds = median(r.seconds);
		const double one = one_worker_seconds(all, r.kind);
		const double rounds = static_cast<double>(r.seconds.size());
		char speedup[16] = "", efficiency[16] = "";
		if (one > 0) {
			std::snprintf(speedup, sizeof speedup, "%.2fx", one / seconds);
			std::snprintf(efficiency, sizeof efficiency, "%.2f", one / seconds / static_cast<double>(r.workers));
		}
		std::printf("%-10s %7zu %10.2f %9.1f %9s %11s %13.3f %13.0f %10.1f %12.1f\n", name_of(r.kind), r.workers,
		            seconds * 1e3, static_cast<double>(bytes) * s.passes / seconds / 1e6, speedup, efficiency,
		            median(r.imbalance), static_cast<double>(r.faults) / rounds,
		            static_cast<double>(r.preemptions) / rounds, r.others / r.elapsed);
	}
	std::printf("(speedup: one worker's median time over T workers' of the same kind; efficiency: speedup "
	            "over T; slowest/mean: the last worker's finish over the workers' mean; faults, preempted: "
	            "minor page faults and involuntary context switches of all workers in a round's timed "
	            "passes, mean per round; others busy: processors busy with other work meanwhile, on average)\n");
}

void print_thread_target(const std::vector<series> &all, size_t processors)
{
	const size_t target = std::min(TARGET_THREADS, processors);
	const double one = one_worker_seconds(all, worker_kind::threads);
	for (const series &r : all) {
		if (r.kind == worker_kind::threads && r.workers == target && one > 0) {
			char what[80];
			std::snprintf(what, sizeof what, "C API, %zu threads' throughput over one thread's", target);
			const double bound = TARGET_EFFICIENCY * static_cast<double>(target);
			const double ratio = one / median(r.seconds);
			std::printf("\ntarget: %-58s >= %.2fx, got %.2fx: %s\n", what, bound, ratio,
			            ratio >= bound ? "met" : "MISSED");
		}
	}
}

int list_shares(const std::vector<corpus_document> &documents, size_t count)
{
	const std::vector<std::vector<size_t>> shares = deal_shares(documents, count);
	for (size_t share = 0; share < shares.size(); ++share)
		for (size_t index : shares[share])
			std::printf("%zu\t%zu\t%zu\n", share, documents[index].offset, documents[index].size);
	return 0;
}

/* The manifest that cuts the corpus: the one given, or else the one
 * beside the corpus if it can be read; empty for none. */
std::string manifest_for(const run_options &s)
{
	if (s.no_manifest || !s.manifest.empty())
		return s.no_manifest ? std::string() : s.manifest;
	std::vector<char> probe;
	const std::string beside = manifest_beside(s.corpus);
	return read_file(beside, probe) ? beside : std::string();
}

/* Each document's HTML fingerprint as one converter makes it. */
std::vector<size_t> reference_fingerprints(const std::vector<char> &text, const std::vector<corpus_document> &documents)
{
	converter reference;
	std::vector<size_t> fingerprints;
	for (const corpus_document &d : documents)
		fingerprints.push_back(reference.fingerprint(text.data() + d.offset, d.size));
	return fingerprints;
}

/* A series for each count of threads and, if asked, of processes. */
std::vector<series> series_to_measure(const run_options &s, const std::vector<corpus_document> &documents)
{
	std::vector<series> all;
	for (worker_kind kind : {worker_kind::threads, worker_kind::processes})
		if (kind == worker_kind::threads || s.processes)
			for (size_t count : s.threads)
				all.push_back({kind, count, deal_shares(documents, count), {}, {}, 0, 0, 0, 0});
	return all;
}

} // namespace

int main(int argc, char **argv)
{
	run_options s;
	if (!parse_arguments(argc, argv, s)) {
		usage(stderr);
		return 2;
	}
	std::vector<char> text;
	if (!read_file(s.corpus, text)) {
		std::fprintf(stderr, "quillet_scaling: cannot read %s: %s\n", s.corpus.c_str(), std::strerror(errno));
		return 1;
	}
	const std::string manifest = manifest_for(s);
	std::vector<corpus_document> documents;
	std::string error;
	if (!split_documents(text, manifest, documents, error)) {
		std::fprintf(stderr, "quillet_scaling: %s\n", error.c_str());
		return 1;
	}
	if (s.list_shares)
		return list_shares(documents, s.list_shares);

	const std::vector<int> processors = usable_processors();
	if (s.threads.empty())
		s.threads = default_threads(processors.size());
	const std::vector<size_t> fingerprints = reference_fingerprints(text, documents);
	const corpus_view corpus = {text, documents, fingerprints};
	size_t bytes = 0;
	for (const corpus_document &d : documents)
		bytes += d.size;

	const std::string cut = manifest.empty() ? "cut after a blank line every 16 KiB" : "manifest " + manifest;
	std::printf("corpus: %s, %zu bytes in %zu documents (%s)\n", s.corpus.c_str(), bytes, documents.size(),
	            cut.c_str());
	std::printf("all extensions; %zu processors at hand%s; %d passes of the corpus per measurement, "
	            "median of %d rounds\n",
	            processors.size(), s.pin ? ", worker i bound to the i-th" : "", s.passes, s.rounds);
	std::printf("load average before: %s\n\n", load_average().c_str());

	std::vector<series> all = series_to_measure(s, documents);
	const placement where = {processors, s.pin};
	for (int round = 0; round < s.rounds; ++round)
		for (series &r : all)
			if (!measure_round(r, corpus, s.passes, where))
				return 1;

	print_table(all, bytes, s);
	std::printf("load average after: %s\n", load_average().c_str());
	print_thread_target(all, processors.size());
	return 0;
}
