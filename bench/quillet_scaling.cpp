/* quillet_scaling: documents converted in parallel through the C API.  The
 * corpus is cut into its documents and dealt out to T threads in shares of
 * about equal size.  Each thread makes a parser and an HTML renderer of its
 * own, converts its share once untimed, checking every document's HTML
 * against what one thread alone made of it, and then, from a common start
 * signal, converts its share the given number of passes.  The throughput of
 * T threads is the bytes converted over the time from the start signal to
 * the last thread's finish.  The thread counts take turns round after
 * round, so that a busy phase of a shared machine weighs on all of them, and
 * each one's median counts.  With --list-shares it prints the shares
 * instead, for the Tcl-level measurement to use the same ones. */
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buffer.h"
#include "corpus.h"
#include "html.h"
#include "markdown.h"

#ifndef QUILLET_BENCH_DEFAULT_CORPUS
#define QUILLET_BENCH_DEFAULT_CORPUS "../shared/bench/corpus.md"
#endif

namespace {

/* The "all" configuration of quillet_bench, at the quillet command's
 * nesting limit. */
constexpr unsigned ALL_EXTENSIONS =
	EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK | EXT_STRIKETHROUGH | EXT_SUPERSCRIPT;
constexpr size_t MAX_NESTING = 16;

/* The thread counts measured by default, up to the processors at hand. */
constexpr size_t DEFAULT_THREADS[] = {1, 2, 4, 8};
/* The target's thread count: this many, or the processors if fewer. */
constexpr size_t TARGET_THREADS = 8;
constexpr double TARGET_EFFICIENCY = 0.85;

/* A parser and an HTML renderer, as quillet_bench drives them.  The parser
 * keeps a pointer to the renderer's record, so a converter stays where it
 * was made. */
struct converter {
	ql_callbacks callbacks;
	html_render_options options;
	ql_markdown *md = nullptr;

	converter()
	{
		qlhtml_renderer(&callbacks, &options, 0);
		md = ql_markdown_new(ALL_EXTENSIONS, MAX_NESTING, &callbacks, &options);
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
	int passes = 8;
	int rounds = 11;
	bool pin = false;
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
		"  --passes N          conversions of each share per measurement (default 8)\n"
		"  --rounds N          measurements per thread count (default 11)\n"
		"  --pin               bind thread i to the i-th processor this process may use\n"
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
		} else if ((word == "--passes" || word == "--rounds") && has_value) {
			if (!parse_count(argv[++i], count))
				return false;
			(word == "--passes" ? s.passes : s.rounds) = static_cast<int>(count);
		} else if (word == "--pin") {
			s.pin = true;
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
	double self = 0; /* seconds of this process, all its threads */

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
		struct rusage usage;
		if (getrusage(RUSAGE_SELF, &usage) == 0)
			t.self = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
		return t;
	}

	static double seconds_of(const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; }
};

/* The start signal: the threads say they are ready, the measuring thread
 * notes the time and opens it. */
struct start_gate {
	std::atomic<size_t> ready{0};
	std::atomic<bool> open{false};
	std::chrono::steady_clock::time_point opened;

	void wait()
	{
		ready.fetch_add(1, std::memory_order_acq_rel);
		while (!open.load(std::memory_order_acquire))
			std::this_thread::yield();
	}

	void open_when_ready(size_t threads)
	{
		while (ready.load(std::memory_order_acquire) < threads)
			std::this_thread::yield();
		opened = std::chrono::steady_clock::now();
		open.store(true, std::memory_order_release);
	}
};

/* What the corpus and its reference HTML are, shared read-only. */
struct corpus_view {
	const std::vector<char> &text;
	const std::vector<corpus_document> &documents;
	const std::vector<size_t> &fingerprints; /* of each document's HTML, made by one thread */
};

/* What one thread did in one measurement; a cache line each, as every
 * thread writes its own. */
struct alignas(64) thread_report {
	double seconds = 0;    /* from the start signal to this thread's finish */
	size_t mismatches = 0; /* documents whose HTML differed from the reference */
	bool no_parser = false;
	thread_usage usage;    /* faults and preemptions during the timed passes */
};

void convert_share(const corpus_view &corpus, const std::vector<size_t> &share, int passes, int cpu,
                   start_gate &gate, thread_report &report)
{
	bind_to(cpu);
	converter c;
	report.no_parser = !c.md;
	for (size_t index : share) {
		const corpus_document &d = corpus.documents[index];
		if (c.md && c.fingerprint(corpus.text.data() + d.offset, d.size) != corpus.fingerprints[index])
			++report.mismatches;
	}
	gate.wait();
	if (!c.md)
		return;

	const thread_usage before = thread_usage::now();
	for (int pass = 0; pass < passes; ++pass) {
		for (size_t index : share) {
			const corpus_document &d = corpus.documents[index];
			bufrelease(c.convert(corpus.text.data() + d.offset, d.size));
		}
	}
	report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gate.opened).count();
	const thread_usage after = thread_usage::now();
	report.usage.faults = after.faults - before.faults;
	report.usage.preemptions = after.preemptions - before.preemptions;
}

/* One measurement: the shares converted by a thread each. */
std::vector<thread_report> measure(const corpus_view &corpus, const std::vector<std::vector<size_t>> &shares,
                                   int passes, const std::vector<int> &processors, bool pin)
{
	std::vector<thread_report> reports(shares.size());
	start_gate gate;
	std::vector<std::thread> threads;
	for (size_t i = 0; i < shares.size(); ++i) {
		const int cpu = pin ? processors[i % processors.size()] : -1;
		threads.emplace_back(convert_share, std::cref(corpus), std::cref(shares[i]), passes, cpu, std::ref(gate),
		                     std::ref(reports[i]));
	}
	gate.open_when_ready(threads.size());
	for (std::thread &t : threads)
		t.join();
	return reports;
}

double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	const size_t n = values.size();
	return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* The figures of one thread count over all rounds. */
struct series {
	size_t threads;
	std::vector<std::vector<size_t>> shares;
	std::vector<double> seconds;   /* the last thread's finish, per round */
	std::vector<double> imbalance; /* the last finish over the mean finish, per round */
	long faults = 0;
	long preemptions = 0;
	double others = 0;  /* processor seconds of other work during the measurements */
	double elapsed = 0; /* seconds the measurements took, threads' start and end included */
};

bool record(series &s, const std::vector<thread_report> &reports)
{
	double last = 0, sum = 0;
	for (const thread_report &r : reports) {
		if (r.no_parser || r.mismatches) {
			std::fprintf(stderr, "quillet_scaling: %zu threads: %s\n", s.threads,
			             r.no_parser ? "a parser could not be made"
			                         : "a thread's HTML differs from what one thread alone makes");
			return false;
		}
		last = std::max(last, r.seconds);
		sum += r.seconds;
		s.faults += r.usage.faults;
		s.preemptions += r.usage.preemptions;
	}
	s.seconds.push_back(last);
	s.imbalance.push_back(last / (sum / static_cast<double>(reports.size())));
	return true;
}

/* One round of a thread count: a measurement, checked and recorded with
 * what other work the machine did meanwhile. */
bool measure_round(series &s, const corpus_view &corpus, int passes, const std::vector<int> &processors, bool pin)
{
	const machine_time before = machine_time::now();
	const auto start = std::chrono::steady_clock::now();
	const std::vector<thread_report> reports = measure(corpus, s.shares, passes, processors, pin);
	const auto stop = std::chrono::steady_clock::now();
	const machine_time after = machine_time::now();
	s.others += std::max(0.0, (after.all - before.all) - (after.self - before.self));
	s.elapsed += std::chrono::duration<double>(stop - start).count();
	return record(s, reports);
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

void print_target(const char *what, double ratio, double bound)
{
	std::printf("target: %-58s >= %.2fx, got %.2fx: %s\n", what, bound, ratio, ratio >= bound ? "met" : "MISSED");
}

void print_table(const std::vector<series> &all, size_t bytes, const run_options &s, size_t processors)
{
	const double one = all.front().threads == 1 ? median(all.front().seconds) : 0;
	std::printf("%8s %10s %9s %9s %11s %14s %13s %10s %12s\n", "threads", "median ms", "MB/s", "speedup",
	            "efficiency", "slowest/mean", "faults/round", "preempted", "others busy");
	for (const series &r : all) {
		const double seconds = median(r.seconds);
		const double rounds = static_cast<double>(r.seconds.size());
		char speedup[16] = "", efficiency[16] = "";
		if (one > 0) {
			std::snprintf(speedup, sizeof speedup, "%.2fx", one / seconds);
			std::snprintf(efficiency, sizeof efficiency, "%.2f", one / seconds / static_cast<double>(r.threads));
		}
		std::printf("%8zu %10.2f %9.1f %9s %11s %14.3f %13.0f %10.1f %12.1f\n", r.threads, seconds * 1e3,
		            static_cast<double>(bytes) * s.passes / seconds / 1e6, speedup, efficiency,
		            median(r.imbalance), static_cast<double>(r.faults) / rounds,
		            static_cast<double>(r.preemptions) / rounds, r.others / r.elapsed);
	}
	std::printf("(speedup: one thread's median time over T threads'; efficiency: speedup over T; "
	            "slowest/mean: the last thread's finish over the threads' mean; faults, preempted: "
	            "minor page faults and involuntary context switches of all threads in a round's timed "
	            "passes, mean per round; others busy: processors busy with other work meanwhile, on average)\n");

	const size_t target = std::min(TARGET_THREADS, processors);
	for (const series &r : all) {
		if (r.threads == target && one > 0) {
			char what[80];
			std::snprintf(what, sizeof what, "C API, %zu threads' throughput over one thread's", target);
			std::printf("\n");
			print_target(what, one / median(r.seconds), TARGET_EFFICIENCY * static_cast<double>(target));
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
	std::string manifest = s.manifest;
	if (manifest.empty() && !s.no_manifest) {
		std::vector<char> probe;
		manifest = manifest_beside(s.corpus);
		if (!read_file(manifest, probe))
			manifest.clear();
	}
	std::vector<corpus_document> documents;
	std::string error;
	if (!split_documents(text, s.no_manifest ? std::string() : manifest, documents, error)) {
		std::fprintf(stderr, "quillet_scaling: %s\n", error.c_str());
		return 1;
	}
	if (s.list_shares)
		return list_shares(documents, s.list_shares);

	const std::vector<int> processors = usable_processors();
	if (s.threads.empty())
		s.threads = default_threads(processors.size());

	size_t bytes = 0;
	std::vector<size_t> fingerprints;
	{
		converter reference;
		for (const corpus_document &d : documents) {
			fingerprints.push_back(reference.fingerprint(text.data() + d.offset, d.size));
			bytes += d.size;
		}
	}
	const corpus_view corpus = {text, documents, fingerprints};

	std::printf("corpus: %s, %zu bytes in %zu documents (%s)\n", s.corpus.c_str(), bytes, documents.size(),
	            s.no_manifest || manifest.empty() ? "cut after a blank line every 16 KiB"
	                                              : ("manifest " + manifest).c_str());
	std::printf("all extensions; %zu processors at hand%s; %d passes of the corpus per measurement, "
	            "median of %d rounds\n",
	            processors.size(), s.pin ? ", thread i bound to the i-th" : "", s.passes, s.rounds);
	std::printf("load average before: %s\n\n", load_average().c_str());

	std::vector<series> all;
	for (size_t count : s.threads)
		all.push_back({count, deal_shares(documents, count), {}, {}, 0, 0, 0, 0});
	for (int round = 0; round < s.rounds; ++round)
		for (series &r : all)
			if (!measure_round(r, corpus, s.passes, processors, s.pin))
				return 1;

	print_table(all, bytes, s, processors.size());
	std::printf("load average after: %s\n", load_average().c_str());
	return 0;
}
