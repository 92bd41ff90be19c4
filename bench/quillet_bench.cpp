/* quillet_bench: renders a Markdown corpus through quillet's C API, and
 * through the peer libraries whose modules were built beside it, in three
 * configurations (no extensions; all extensions; all extensions and the
 * typographic filter).  It reports throughput as the median of repeated
 * runs, or, under callgrind, the instructions of one render each, or the
 * peak heap of one render each (quillet_bench_heap).  With --program, the
 * throughput table also times whole processes converting the corpus file:
 * the quillet program, and this driver started as a converter on the C
 * API. */
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <sys/stat.h>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#else
#define BENCH_HAVE_CALLGRIND 0
#endif

#include "buffer.h"
#include "conversion.h"
#include "corpus.h"
#include "heap_counter.h"
#include "html.h"
#include "html_smartypants.h"
#include "markdown.h"
#include "driver.h"
#include "peer.h"

namespace {

constexpr unsigned FOUR_COMMON_EXTENSIONS = EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK | EXT_STRIKETHROUGH;
constexpr unsigned EVERY_EXTENSION =
	ALL_EXTENSION_BITS | EXT_NO_INTRA_EMPHASIS | EXT_LAX_HTML_BLOCKS | EXT_SPACE_HEADERS;

/* Per configuration: the extensions, and the renderer flags on top of
 * those the options give. */
constexpr unsigned CONFIG_EXTENSIONS[BENCH_CONFIGS] = {
	0, ALL_EXTENSION_BITS, ALL_EXTENSION_BITS, FOUR_COMMON_EXTENSIONS, EVERY_EXTENSION, EVERY_EXTENSION, COMMON_EXTENSIONS,
};
constexpr unsigned CONFIG_FLAGS[BENCH_CONFIGS] = {0, 0, 0, 0, 0, HTML_FLAG_SKIP_HTML | HTML_FLAG_SAFE_LINKS, 0};

/* The nesting limit the quillet command uses, unless --max-nesting sets
 * another. */
size_t max_nesting = BENCH_MAX_NESTING;

/* Peer modules looked for beside the executable, in table order. */
constexpr const char *PEER_MODULES[] = {"md4c", "cmark", "cmark_gfm", "discount"};

const char *const CONFIG_IDS[BENCH_CONFIGS] = {"none", "all", "smartypants", "common", "every", "safe", "preset"};
const char *const CONFIG_TITLES[BENCH_CONFIGS] = {
	"no extensions",
	"all extensions",
	"all extensions + typographic filter",
	"the four common extensions",
	"every extension",
	"every extension, raw HTML and unsafe links refused",
	"the common dialect's preset (-common)",
};

/* Renderer flags quillet renders with in every configuration, as
 * --safelinks asks. */
unsigned extra_flags = 0;

/* quillet through its C API, exactly as the quillet command drives it: an
 * output buffer growing by the input's size, the HTML renderer, a parser
 * with the command's nesting limit (or --max-nesting) and, for the
 * typographic configuration, the filter into a third buffer. */
long render_quillet(const char *text, size_t size, int config)
{
	const unsigned extensions = CONFIG_EXTENSIONS[config];
	ql_callbacks callbacks;
	html_render_options options;
	qlhtml_renderer(&callbacks, &options, CONFIG_FLAGS[config] | extra_flags);

	buf *ob = bufnew(size);
	if (!ob)
		return -1;
	ql_markdown *md = ql_markdown_new(extensions, max_nesting, &callbacks, &options);
	if (!md) {
		bufrelease(ob);
		return -1;
	}
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(text), size, md);
	ql_markdown_free(md);

	long produced = static_cast<long>(ob->size);
	if (config == BENCH_TYPOGRAPHIC) {
		buf *filtered = bufnew(ob->size);
		if (!filtered) {
			bufrelease(ob);
			return -1;
		}
		qlhtml_smartypants(filtered, ob->data, ob->size);
		produced = static_cast<long>(filtered->size);
		bufrelease(filtered);
	}
	bufrelease(ob);
	return produced;
}

const bench_peer quillet_engine = {
	"quillet",
	"quillet " QL_VERSION,
	{"no extensions",
	 "-tables -fencedcode -autolink -strikethrough -superscript",
	 "-tables -fencedcode -autolink -strikethrough -superscript -smartypants",
	 "-tables -fencedcode -autolink -strikethrough",
	 "every extension, -nointraemphasis -laxhtmlblocks -spaceheaders included",
	 "every extension, and quillet::html -safe",
	 "-common"},
	render_quillet,
};

/* ---- whole processes ---- */

/* What the process engines run: the program, this driver as a converter,
 * and the corpus file they convert. */
struct process_setup {
	std::string program;
	std::string driver;
	std::string corpus;
	long produced[2][BENCH_CONFIGS]; /* HTML bytes, from each engine's first run */
};
process_setup processes;

/* The switches of each configuration, as quillet markdown names them. */
std::vector<std::string> switches_of(int config)
{
	if (config == BENCH_NO_EXTENSIONS)
		return {};
	std::vector<std::string> words = {"-tables", "-fencedcode", "-autolink", "-strikethrough", "-superscript"};
	if (config == BENCH_TYPOGRAPHIC)
		words.push_back("-smartypants");
	return words;
}

/* Runs args as a process with its standard output into the file out and
 * waits for it; false unless it exits with status 0. */
bool run_process(const std::vector<std::string> &args, const char *out)
{
	std::vector<char *> argv;
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	pid_t pid;
	int status = 0;
	bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
	posix_spawn_file_actions_destroy(&actions);
	return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* One conversion by a process engine, its output thrown away; the first of
 * each configuration writes a file instead, to count the HTML bytes. */
long convert_in_process(int engine, const std::vector<std::string> &args, int config)
{
	long &produced = processes.produced[engine][config];
	if (produced > 0)
		return run_process(args, "/dev/null") ? produced : -1;
	char path[] = "/tmp/quillet_bench_XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return -1;
	close(fd);
	struct stat st;
	if (run_process(args, path) && stat(path, &st) == 0)
		produced = static_cast<long>(st.st_size);
	unlink(path);
	return produced > 0 ? produced : -1;
}

long render_program(const char *, size_t, int config)
{
	std::vector<std::string> args = {processes.program, "-maxnesting", std::to_string(max_nesting)};
	for (const std::string &word : switches_of(config))
		args.push_back(word);
	args.push_back(processes.corpus);
	return convert_in_process(0, args, config);
}

long render_driver_process(const char *, size_t, int config)
{
	return convert_in_process(
		1, {processes.driver, "--convert", std::to_string(config), std::to_string(max_nesting), processes.corpus},
		config);
}

const bench_peer program_engine = {
	"program",
	"quillet program",
	{quillet_engine.settings[0], quillet_engine.settings[1], quillet_engine.settings[2]},
	render_program,
};

const bench_peer driver_engine = {
	"c-api-process",
	"C API, as a process",
	{quillet_engine.settings[0], quillet_engine.settings[1], quillet_engine.settings[2]},
	render_driver_process,
};

/* The driver started with --convert: reads the file and writes its HTML
 * to standard output through the C API, as render_quillet renders it. */
int convert_file(int config, size_t nesting, const char *path)
{
	int fd = open(path, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0)
		return 1;
	std::vector<char> text(static_cast<size_t>(st.st_size));
	size_t got = 0;
	ssize_t n;
	while (got < text.size() && (n = read(fd, text.data() + got, text.size() - got)) > 0)
		got += static_cast<size_t>(n);
	close(fd);

	unsigned extensions = config == BENCH_NO_EXTENSIONS ? 0 : ALL_EXTENSION_BITS;
	ql_callbacks callbacks;
	html_render_options options;
	qlhtml_renderer(&callbacks, &options, 0);
	buf *ob = bufnew(got);
	ql_markdown *md = ql_markdown_new(extensions, nesting, &callbacks, &options);
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(text.data()), got, md);
	ql_markdown_free(md);
	buf *html = ob;
	if (config == BENCH_TYPOGRAPHIC) {
		html = bufnew(ob->size);
		qlhtml_smartypants(html, ob->data, ob->size);
	}
	bool written = std::fwrite(html->data, 1, html->size, stdout) == html->size;
	if (html != ob)
		bufrelease(html);
	bufrelease(ob);
	return written ? 0 : 1;
}

struct run_options {
	std::string corpus = QUILLET_BENCH_DEFAULT_CORPUS;
	std::string yardstick;   /* a text timed in turn with the corpus */
	int runs = 21;
	bool fastest = false;    /* report the fastest run, not the median */
	bool configs[BENCH_CONFIGS] = {true, true, true, false, false, false, false};
	std::string engines;     /* comma-separated ids; empty: every one */
	bool peers = true;       /* load the peer modules */
	enum { THROUGHPUT, CALLGRIND, HEAP } mode = THROUGHPUT;
	bool tsv = false;        /* machine-readable rows only */
	bool require_output = false;
	std::string program;     /* the quillet program, timed as a process too */
};

void usage(FILE *out)
{
	std::fprintf(out,
		"usage: quillet_bench ?option ...?\n"
		"  --corpus FILE       the Markdown to render (default %s)\n"
		"  --yardstick FILE    also time FILE, each run right after the corpus's (throughput only)\n"
		"  --runs N            timed renders per engine and configuration (default 21)\n"
		"  --fastest           report the fastest of the runs, not their median\n"
		"  --config LIST       none,all,smartypants,common,every,safe,preset (default: the first three)\n"
		"  --safelinks         quillet refuses unsafe links in every configuration\n"
		"  --engines LIST      quillet,md4c,cmark,cmark-gfm,discount (default: every one built)\n"
		"  --no-peers          quillet only\n"
		"  --max-nesting N     quillet's nesting limit, 1 to 1000 (default 16, the quillet command's)\n"
		"  --callgrind         one render each, instructions counted (run under callgrind)\n"
		"  --heap              one render each, peak heap (quillet_bench_heap only)\n"
		"  --tsv               tab-separated rows only\n"
		"  --require-output    fail when an engine renders nothing from a non-empty input\n"
		"  --program PATH      also time whole processes on the corpus file: the program at\n"
		"                      PATH, and this driver converting through the C API\n",
		QUILLET_BENCH_DEFAULT_CORPUS);
}

std::vector<std::string> split_list(const std::string &list)
{
	std::vector<std::string> items;
	size_t start = 0;
	while (start <= list.size()) {
		size_t comma = list.find(',', start);
		if (comma == std::string::npos)
			comma = list.size();
		if (comma > start)
			items.push_back(list.substr(start, comma - start));
		start = comma + 1;
	}
	return items;
}

bool parse_configs(const std::string &list, run_options &s)
{
	std::fill(std::begin(s.configs), std::end(s.configs), false);
	for (const std::string &item : split_list(list)) {
		auto found = std::find_if(std::begin(CONFIG_IDS), std::end(CONFIG_IDS),
		                          [&](const char *id) { return item == id; });
		if (found == std::end(CONFIG_IDS))
			return false;
		s.configs[found - std::begin(CONFIG_IDS)] = true;
	}
	return true;
}

bool parse_arguments(int argc, char **argv, run_options &s)
{
	for (int i = 1; i < argc; ++i) {
		std::string word = argv[i];
		bool has_value = i + 1 < argc;
		if (word == "--corpus" && has_value) {
			s.corpus = argv[++i];
		} else if (word == "--yardstick" && has_value) {
			s.yardstick = argv[++i];
		} else if (word == "--runs" && has_value) {
			s.runs = std::atoi(argv[++i]);
			if (s.runs < 1)
				return false;
		} else if (word == "--fastest") {
			s.fastest = true;
		} else if (word == "--safelinks") {
			extra_flags |= HTML_FLAG_SAFE_LINKS;
		} else if (word == "--config" && has_value) {
			if (!parse_configs(argv[++i], s))
				return false;
		} else if (word == "--engines" && has_value) {
			s.engines = argv[++i];
		} else if (word == "--max-nesting" && has_value) {
			const int limit = std::atoi(argv[++i]);
			if (limit < 1 || limit > 1000)
				return false;
			max_nesting = static_cast<size_t>(limit);
		} else if (word == "--no-peers") {
			s.peers = false;
		} else if (word == "--callgrind") {
			s.mode = run_options::CALLGRIND;
		} else if (word == "--heap") {
			s.mode = run_options::HEAP;
		} else if (word == "--tsv") {
			s.tsv = true;
		} else if (word == "--require-output") {
			s.require_output = true;
		} else if (word == "--program" && has_value) {
			s.program = argv[++i];
		} else {
			return false;
		}
	}
	return true;
}

/* The running executable, or empty when the system does not say. */
std::string executable_path()
{
	char path[4096];
	ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
	return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

/* The folder of the running executable, where the peer modules are built. */
std::string executable_folder()
{
	const std::string path = executable_path();
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : path.substr(0, slash);
}

/* Loads the peer modules that were built.  Each is opened with local
 * symbol scope: two peers export the same function names, and each must
 * keep calling its own library. */
std::vector<const bench_peer *> load_peers()
{
	std::vector<const bench_peer *> peers;
	std::string folder = executable_folder();
	for (const char *module : PEER_MODULES) {
		std::string path = folder + "/quillet_peer_" + module + ".so";
		if (access(path.c_str(), F_OK) != 0)
			continue;
		void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!handle) {
			std::fprintf(stderr, "quillet_bench: cannot load %s: %s\n", path.c_str(), dlerror());
			continue;
		}
		auto entry = reinterpret_cast<bench_peer_entry>(dlsym(handle, BENCH_PEER_ENTRY));
		if (!entry) {
			std::fprintf(stderr, "quillet_bench: %s has no %s\n", path.c_str(), BENCH_PEER_ENTRY);
			continue;
		}
		peers.push_back(entry());
	}
	return peers;
}

std::vector<const bench_peer *> choose_engines(const run_options &s, bool &ok)
{
	std::vector<const bench_peer *> all = {&quillet_engine};
	if (s.peers) {
		std::vector<const bench_peer *> peers = load_peers();
		all.insert(all.end(), peers.begin(), peers.end());
	}
	if (!s.program.empty() && s.mode == run_options::THROUGHPUT) {
		all.push_back(&program_engine);
		all.push_back(&driver_engine);
	}
	ok = true;
	if (s.engines.empty())
		return all;

	std::vector<const bench_peer *> chosen;
	for (const std::string &id : split_list(s.engines)) {
		auto found = std::find_if(all.begin(), all.end(),
		                          [&](const bench_peer *e) { return id == e->id; });
		if (found == all.end()) {
			std::fprintf(stderr, "quillet_bench: no engine \"%s\" (not built, or unknown)\n", id.c_str());
			ok = false;
		} else {
			chosen.push_back(*found);
		}
	}
	return chosen;
}

bool supports(const bench_peer *engine, int config)
{
	return engine->settings[config] != nullptr;
}

double seconds_of(const bench_peer *engine, const std::vector<char> &text, int config, long &produced)
{
	auto start = std::chrono::steady_clock::now();
	produced = engine->render(text.data(), text.size(), config);
	auto stop = std::chrono::steady_clock::now();
	return std::chrono::duration<double>(stop - start).count();
}

/* One engine's figures in one configuration. */
struct result {
	int config;
	const bench_peer *engine;
	double value;  /* seconds, instructions or bytes, by mode */
	long produced; /* HTML bytes */
	double yardstick = 0; /* seconds for the --yardstick text, when there is one */
};

bool output_ok(const result &r, size_t input_size, bool require_output)
{
	if (r.produced < 0) {
		std::fprintf(stderr, "quillet_bench: %s failed (%s)\n", r.engine->name, CONFIG_IDS[r.config]);
		return false;
	}
	if (require_output && input_size > 0 && r.produced == 0) {
		std::fprintf(stderr, "quillet_bench: %s rendered nothing (%s)\n", r.engine->name,
		             CONFIG_IDS[r.config]);
		return false;
	}
	return true;
}

void print_settings(const std::vector<const bench_peer *> &engines, const run_options &s)
{
	std::printf("what each engine does per configuration:\n");
	for (int config = 0; config < BENCH_CONFIGS; ++config) {
		if (!s.configs[config])
			continue;
		std::printf("  %s (%s)\n", CONFIG_IDS[config], CONFIG_TITLES[config]);
		for (const bench_peer *engine : engines)
			std::printf("    %-23s %s\n", engine->name,
			            supports(engine, config) ? engine->settings[config] : "(no equivalent; skipped)");
	}
	std::printf("\n");
}

/* The quillet result of the same configuration, for the ratio column. */
const result *quillet_result(const std::vector<result> &results, int config)
{
	for (const result &r : results)
		if (r.config == config && r.engine == &quillet_engine)
			return &r;
	return nullptr;
}

const result *find_result(const std::vector<result> &results, int config, const char *id)
{
	for (const result &r : results)
		if (r.config == config && std::strcmp(r.engine->id, id) == 0)
			return &r;
	return nullptr;
}

/* Throughput: every engine renders once untimed, then the engines take
 * turns, so that a slow phase of a noisy machine is spread over all of
 * them; the median of the rounds counts.  In each turn an untimed render
 * comes before the timed one: a render right after another engine's runs
 * up to a fifth slower, on caches and a heap that engine left behind.  A
 * yardstick text is timed the same way right after each timed render, so
 * that the two figures share the machine's phases. */
bool run_throughput(const std::vector<const bench_peer *> &engines, const std::vector<char> &text,
                    const std::vector<char> &yardstick, const run_options &s, std::vector<result> &results)
{
	for (int config = 0; config < BENCH_CONFIGS; ++config) {
		if (!s.configs[config])
			continue;
		std::vector<const bench_peer *> active;
		std::vector<long> produced;
		for (const bench_peer *engine : engines) {
			if (!supports(engine, config))
				continue;
			long size;
			seconds_of(engine, text, config, size);
			if (!output_ok({config, engine, 0, size}, text.size(), s.require_output))
				return false;
			active.push_back(engine);
			produced.push_back(size);
		}
		std::vector<std::vector<double>> times(active.size()), yardstick_times(active.size());
		for (int run = 0; run < s.runs; ++run) {
			for (size_t i = 0; i < active.size(); ++i) {
				long size;
				seconds_of(active[i], text, config, size); /* untimed */
				times[i].push_back(seconds_of(active[i], text, config, size));
				if (!yardstick.empty()) {
					seconds_of(active[i], yardstick, config, size); /* untimed */
					yardstick_times[i].push_back(seconds_of(active[i], yardstick, config, size));
				}
			}
		}
		const auto summary = [&s](const std::vector<double> &values) {
			if (values.empty())
				return 0.0;
			return s.fastest ? *std::min_element(values.begin(), values.end()) : median(values);
		};
		for (size_t i = 0; i < active.size(); ++i)
			results.push_back({config, active[i], summary(times[i]), produced[i], summary(yardstick_times[i])});
	}
	return true;
}

void print_throughput(const std::vector<result> &results, size_t input_size, const run_options &s)
{
	double megabytes = static_cast<double>(input_size) / 1e6;
	if (s.tsv) {
		for (const result &r : results)
			std::printf("throughput\t%s\t%s\t%zu\t%.6f\t%.2f\t%ld\t%.6f\n", CONFIG_IDS[r.config], r.engine->id,
			            input_size, r.value, megabytes / r.value, r.produced, r.yardstick);
		return;
	}
	std::printf("throughput: %s of %d runs; MB/s = 10^6 input bytes per second\n\n", s.fastest ? "fastest" : "median",
	            s.runs);
	std::printf("%-12s %-23s %10s %9s %13s %13s\n", "config", "engine", s.fastest ? "fastest ms" : "median ms", "MB/s",
	            "HTML bytes", "quillet is");
	for (const result &r : results) {
		const result *ours = quillet_result(results, r.config);
		char ratio[32] = "";
		if (ours && ours != &r)
			std::snprintf(ratio, sizeof ratio, "%.2fx", r.value / ours->value);
		std::printf("%-12s %-23s %10.2f %9.1f %13ld %13s\n", CONFIG_IDS[r.config], r.engine->name,
		            r.value * 1e3, megabytes / r.value, r.produced, ratio);
	}
	std::printf("(\"quillet is\": quillet's throughput over the engine's, same configuration)\n");
}

/* Each engine's time for the corpus over its time for the yardstick. */
void print_yardstick(const std::vector<result> &results)
{
	std::printf("\n%-12s %-23s %14s %16s\n", "config", "engine", "yardstick ms", "corpus/yardstick");
	for (const result &r : results)
		std::printf("%-12s %-23s %14.2f %16.2f\n", CONFIG_IDS[r.config], r.engine->name, r.yardstick * 1e3,
		            r.value / r.yardstick);
}

/* Peers agree on the HTML size within a few per cent; a quillet output far
 * smaller than theirs means its figures do not compare yet. */
void print_output_warning(const std::vector<result> &results)
{
	for (const result &r : results) {
		const result *ours = quillet_result(results, r.config);
		if (ours && ours != &r && 2 * ours->produced < r.produced) {
			std::printf("\nnote: quillet's HTML (%s) is under half the size of %s's: the parser looks "
			            "incomplete, so its figures do not compare yet\n",
			            CONFIG_IDS[r.config], r.engine->name);
			return;
		}
	}
}

/* A goal met or missed, on one line; nothing when the peer was not run. */
void print_target(const char *what, double ratio, double bound, bool at_least)
{
	bool met = at_least ? ratio >= bound : ratio <= bound;
	std::printf("target: %-58s %s %.2fx, got %.2fx: %s\n", what, at_least ? ">=" : "<=", bound, ratio,
	            met ? "met" : "MISSED");
}

void print_throughput_targets(const std::vector<result> &results)
{
	const result *ours = quillet_result(results, BENCH_ALL_EXTENSIONS);
	if (!ours)
		return;
	const result *md4c = find_result(results, BENCH_ALL_EXTENSIONS, "md4c");
	const result *gfm = find_result(results, BENCH_ALL_EXTENSIONS, "cmark-gfm");
	const result *program = find_result(results, BENCH_ALL_EXTENSIONS, program_engine.id);
	const result *process = find_result(results, BENCH_ALL_EXTENSIONS, driver_engine.id);
	if (md4c || gfm || program)
		std::printf("\n");
	if (md4c)
		print_target("all extensions, throughput vs md4c", md4c->value / ours->value, 2.0, true);
	if (gfm)
		print_target("all extensions, throughput vs cmark-gfm", gfm->value / ours->value, 3.0, true);
	if (program)
		print_target("all extensions, program's time over the C API render's", program->value / ours->value,
		             1.1, false);
	if (program && process)
		print_target("all extensions, program's time over a C API process's", program->value / process->value,
		             1.1, false);
}

/* One measured render for every configuration asked for and every engine
 * that supports it: measure renders, stores the HTML size and returns the
 * figure.  Stops at the first render whose output fails the check. */
template <typename Measure>
bool measure_each(const std::vector<const bench_peer *> &engines, const run_options &s, size_t input_size,
                  std::vector<result> &results, Measure measure)
{
	for (int config = 0; config < BENCH_CONFIGS; ++config) {
		if (!s.configs[config])
			continue;
		for (const bench_peer *engine : engines) {
			if (!supports(engine, config))
				continue;
			long size = 0;
			const double value = measure(config, engine, &size);
			result r = {config, engine, value, size};
			if (!output_ok(r, input_size, s.require_output))
				return false;
			results.push_back(r);
		}
	}
	return true;
}

#if BENCH_HAVE_CALLGRIND
/* Before a counted render: the free blocks the render before left, which
 * the allocator would otherwise gather on the next large request and so
 * charge to whichever engine comes next (13.7 M instructions for the small
 * blocks of some peers), are gathered now, uncounted. */
void settle_heap()
{
#if defined(__GLIBC__)
	malloc_trim(0);
#endif
}

/* One render each, every one in a callgrind dump of its own named
 * "config/engine"; bench/callgrind turns the dumps into a table. */
bool run_callgrind(const std::vector<const bench_peer *> &engines, const std::vector<char> &text,
                   const run_options &s, std::vector<result> &results)
{
	if (!RUNNING_ON_VALGRIND) {
		std::fprintf(stderr, "quillet_bench: --callgrind needs valgrind --tool=callgrind (see bench/callgrind)\n");
		return false;
	}
	return measure_each(engines, s, text.size(), results, [&](int config, const bench_peer *engine, long *size) {
		std::string label = std::string(CONFIG_IDS[config]) + "/" + engine->id;
		settle_heap();
		CALLGRIND_ZERO_STATS;
		*size = engine->render(text.data(), text.size(), config);
		CALLGRIND_DUMP_STATS_AT(label.c_str());
		return 0.0;
	});
}
#else
bool run_callgrind(const std::vector<const bench_peer *> &, const std::vector<char> &, const run_options &,
                   std::vector<result> &)
{
	std::fprintf(stderr, "quillet_bench: built without valgrind/callgrind.h; --callgrind is unavailable\n");
	return false;
}
#endif

void print_callgrind(const std::vector<result> &results, size_t input_size)
{
	/* The map from dump name to engine, for bench/callgrind. */
	for (const result &r : results)
		std::printf("callgrind\t%s/%s\t%s\t%s\t%zu\t%ld\n", CONFIG_IDS[r.config], r.engine->id,
		            CONFIG_IDS[r.config], r.engine->name, input_size, r.produced);
}

/* Peak heap: the bytes in use at the peak of one render (allocator's
 * usable sizes, the output included) above those in use before it. */
bool run_heap(const std::vector<const bench_peer *> &engines, const std::vector<char> &text,
              const run_options &s, std::vector<result> &results)
{
	if (!heap_counting()) {
		std::fprintf(stderr, "quillet_bench: --heap needs quillet_bench_heap, which counts allocations\n");
		return false;
	}
	return measure_each(engines, s, text.size(), results, [&](int config, const bench_peer *engine, long *size) {
		heap_mark();
		*size = engine->render(text.data(), text.size(), config);
		return static_cast<double>(heap_peak_since_mark());
	});
}

void print_heap(const std::vector<result> &results, size_t input_size, const run_options &s)
{
	if (s.tsv) {
		for (const result &r : results)
			std::printf("heap\t%s\t%s\t%zu\t%.0f\t%ld\n", CONFIG_IDS[r.config], r.engine->id, input_size,
			            r.value, r.produced);
		return;
	}
	std::printf("peak heap of one render (output included), over input + output bytes\n\n");
	std::printf("%-12s %-23s %12s %12s %12s %14s\n", "config", "engine", "input", "HTML", "peak heap",
	            "peak/(in+out)");
	for (const result &r : results) {
		double both = static_cast<double>(input_size) + static_cast<double>(r.produced);
		std::printf("%-12s %-23s %12zu %12ld %12.0f %14.2f\n", CONFIG_IDS[r.config], r.engine->name,
		            input_size, r.produced, r.value, r.value / both);
	}
	const result *ours = quillet_result(results, BENCH_ALL_EXTENSIONS);
	if (ours) {
		double both = static_cast<double>(input_size) + static_cast<double>(ours->produced);
		std::printf("\n");
		print_target("all extensions, peak heap over (input + output)", ours->value / both, 1.5, false);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 5 && std::strcmp(argv[1], "--convert") == 0)
		return convert_file(std::atoi(argv[2]), static_cast<size_t>(std::atol(argv[3])), argv[4]);

	run_options s;
	if (!parse_arguments(argc, argv, s)) {
		usage(stderr);
		return 2;
	}

	std::vector<char> text;
	if (!read_file(s.corpus, text)) {
		std::fprintf(stderr, "quillet_bench: cannot read %s: %s\n", s.corpus.c_str(), std::strerror(errno));
		return 1;
	}
	if (text.size() > BUF_MAX_SIZE) {
		std::fprintf(stderr, "quillet_bench: %s is over the library's %zu-byte buffer limit\n",
		             s.corpus.c_str(), static_cast<size_t>(BUF_MAX_SIZE));
		return 1;
	}

	processes.program = s.program;
	processes.driver = executable_path();
	processes.corpus = s.corpus;
	std::vector<char> yardstick;
	if (!s.yardstick.empty() && !read_file(s.yardstick, yardstick)) {
		std::fprintf(stderr, "quillet_bench: cannot read %s: %s\n", s.yardstick.c_str(), std::strerror(errno));
		return 1;
	}

	bool ok;
	std::vector<const bench_peer *> engines = choose_engines(s, ok);
	if (!ok)
		return 2;

	if (!s.tsv && s.mode != run_options::CALLGRIND) {
		std::printf("corpus: %s, %zu bytes\n", s.corpus.c_str(), text.size());
		if (s.mode == run_options::THROUGHPUT)
			print_settings(engines, s);
	}

	std::vector<result> results;
	switch (s.mode) {
	case run_options::THROUGHPUT:
		if (!run_throughput(engines, text, yardstick, s, results))
			return 1;
		print_throughput(results, text.size(), s);
		if (!s.tsv && !yardstick.empty())
			print_yardstick(results);
		if (!s.tsv) {
			print_output_warning(results);
			print_throughput_targets(results);
		}
		break;
	case run_options::CALLGRIND:
		if (!run_callgrind(engines, text, s, results))
			return 1;
		print_callgrind(results, text.size());
		break;
	case run_options::HEAP:
		if (!run_heap(engines, text, s, results))
			return 1;
		print_heap(results, text.size(), s);
		if (!s.tsv)
			print_output_warning(results);
		break;
	}
	return 0;
}
