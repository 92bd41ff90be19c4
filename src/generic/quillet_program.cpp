/* The quillet program: reads Markdown from files or standard input, converts
 * it as quillet::html does, with the same options, and writes the HTML, a
 * fragment or a whole page, to standard output or into a file.  Every
 * failure is one line on standard error and an exit status. */
#include "quillet_program.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "conversion.h"
#include "html.h"
#include "markdown.h"
#include "velmora_href_e.h"
#include "velmora_html_e.h"

namespace {

constexpr const char STANDARD_INPUT[] = "standard input";
constexpr const char STANDARD_OUTPUT[] = "standard output";

/* An input's name as the messages show it: "-" is standard input. */
const char *shown_input(const char *name)
{
	return std::strcmp(name, "-") == 0 ? STANDARD_INPUT : name;
}

/* ---- the command line ---- */

/* The program's own options, beside those of quillet::html. */
enum class program_kind { output, common, page, title, css, help, version };

struct program_option {
	const char *name;
	program_kind kind;
	const char *argument;
	const char *summary;
};

constexpr program_option program_options[] = {
	{"-o", program_kind::output, "FILE", "write to FILE, whole or not at all"},
	{"--common", program_kind::common, nullptr, "the common dialect, as -common"},
	{"--page", program_kind::page, nullptr, "a complete HTML page, not a fragment"},
	{"--title", program_kind::title, "TEXT", "the page's title (implies --page; default: the first header)"},
	{"--css", program_kind::css, "URL", "the page links the style sheet at URL (implies --page)"},
	{"--help", program_kind::help, nullptr, "print this summary"},
	{"-h", program_kind::help, nullptr, "the same as --help"},
	{"--version", program_kind::version, nullptr, "print the versions"},
};

/* Words of the command line kept in order in the room of argv itself:
 * each word is kept at or before the place it was read from, so keeping
 * them needs no memory.  Nothing in the program allocates through what
 * could throw, so that with no memory at all it still ends with its one
 * line and status. */
struct word_list {
	char **words = nullptr;
	size_t count = 0;

	void push_back(char *word) { words[count++] = word; }
	bool empty() const { return count == 0; }
	char *const *begin() const { return words; }
	char *const *end() const { return words + count; }
	const char *operator[](size_t i) const { return words[i]; }
};

/* What the command line asks for. */
struct settings {
	render_request request;
	const char *output = nullptr;
	bool page = false;
	const char *title = nullptr;
	const char *css = nullptr;
	word_list inputs; /* "-" is standard input; none means it too */
	bool help = false;
	bool version = false;
};

void complain(const char *format, ...) QL_PRINTF_LIKE(1, 2);

/* One line on standard error, after the program's name. */
void complain(const char *format, ...)
{
	std::fputs("quillet: ", stderr);
	va_list ap;
	va_start(ap, format);
	std::vfprintf(stderr, format, ap);
	va_end(ap);
	std::fputc('\n', stderr);
}

bool begins_with(std::string_view name, std::string_view word)
{
	return name.substr(0, word.size()) == word;
}

/* Whether the program takes an option of quillet::html: all but those
 * that need Tcl. */
bool in_program(const html_option &option)
{
	return option.kind != option_kind::command && option.kind != option_kind::headers;
}

/* An option word found in either table: the program's own or quillet::html's. */
struct found_option {
	const program_option *own = nullptr;
	const html_option *html = nullptr;
	int candidates = 0; /* names the word is the beginning of */
};

/* Calls visit with each option of both tables, the program's own first. */
template <typename Visit>
void for_each_option(Visit visit)
{
	for (const program_option &option : program_options)
		visit(option.name, &option, static_cast<const html_option *>(nullptr));
	for (const html_option *option = html_options; option->name; ++option)
		visit(option->name, static_cast<const program_option *>(nullptr), option);
}

/* The option named by word, exactly or as the beginning of only one name;
 * none found when no name or several begin with it. */
found_option find_option(std::string_view word)
{
	found_option exact, beginning;
	for_each_option([&](std::string_view name, const program_option *own, const html_option *html) {
		if (word == name && !exact.candidates)
			exact = {own, html, 1};
		else if (begins_with(name, word))
			beginning = {own, html, beginning.candidates + 1};
	});
	if (exact.candidates)
		return exact;
	if (beginning.candidates != 1)
		return {nullptr, nullptr, beginning.candidates};
	return beginning;
}

/* Says that word is ambiguous, with the names it begins. */
void complain_ambiguous(const char *word)
{
	std::fprintf(stderr, "quillet: ambiguous option \"%s\": ", word);
	const char *separator = "";
	for_each_option([&](std::string_view name, const program_option *, const html_option *) {
		if (!begins_with(name, word))
			return;
		std::fprintf(stderr, "%s%.*s", separator, static_cast<int>(name.size()), name.data());
		separator = ", ";
	});
	std::fputc('\n', stderr);
}

/* A decimal -maxnesting value in range. */
bool parse_max_nesting(const char *word, size_t *max_nesting)
{
	char *end;
	errno = 0;
	long value = std::strtol(word, &end, 10);
	if (errno || end == word || *end || !valid_max_nesting(value))
		return false;
	*max_nesting = static_cast<size_t>(value);
	return true;
}

void apply_program_option(settings *s, const program_option &option, const char *value)
{
	switch (option.kind) {
	case program_kind::output:
		/* "-" is standard output, as it is standard input among the inputs. */
		s->output = std::strcmp(value, "-") == 0 ? nullptr : value;
		break;
	case program_kind::common:
		s->request.extensions |= COMMON_EXTENSIONS;
		break;
	case program_kind::title:
		s->title = value;
		s->page = true;
		break;
	case program_kind::css:
		s->css = value;
		s->page = true;
		break;
	case program_kind::page:
		s->page = true;
		break;
	case program_kind::help:
		s->help = true;
		break;
	case program_kind::version:
		s->version = true;
		break;
	}
}

/* Whether an option of quillet::html takes a value word here: -toc's
 * contents list goes to the output, and the front matter is dropped. */
bool takes_value_here(const html_option &option)
{
	return option.argument && option.kind != option_kind::toc && option.kind != option_kind::front_matter;
}

/* An option of quillet::html; -toc takes no value here, as the contents
 * list goes to the output. */
bool apply_html_option(settings *s, const html_option &option, const char *value)
{
	if (option.kind == option_kind::max_nesting && !parse_max_nesting(value, &s->request.max_nesting)) {
		complain(MAX_NESTING_ERROR, value, MAX_NESTING_LIMIT);
		return false;
	}
	if (!apply_option(&s->request, option, value ? value : "")) {
		complain(IDS_ERROR, value);
		return false;
	}
	return true;
}

/* Reads the command line into s; false, after saying why, when it is wrong. */
bool parse_command_line(int argc, char *argv[], settings *s)
{
	bool options_ended = false;
	s->inputs.words = argv + 1;
	for (int i = 1; i < argc; ++i) {
		char *word = argv[i];
		if (options_ended || word[0] != '-' || !word[1]) {
			s->inputs.push_back(word);
			continue;
		}
		if (std::strcmp(word, "--") == 0) {
			options_ended = true;
			continue;
		}

		const found_option found = find_option(word);
		const program_option *own = found.own;
		const html_option *html = found.html;
		if (!own && !html) {
			if (found.candidates > 1)
				complain_ambiguous(word);
			else
				complain("unknown option \"%s\"; quillet --help lists the options", word);
			return false;
		}

		if (html && !in_program(*html)) {
			complain("option \"%s\" %s, which quillet::html can and the program cannot", html->name,
			         html->kind == option_kind::command ? "runs a Tcl command" : "sets a Tcl variable");
			return false;
		}

		const char *name = own ? own->name : html->name;
		const bool takes_value = own ? own->argument != nullptr : takes_value_here(*html);
		const char *value = nullptr;
		if (takes_value) {
			if (i + 1 >= argc) {
				complain("option \"%s\" needs a value", name);
				return false;
			}
			value = argv[++i];
		}
		if (own)
			apply_program_option(s, *own, value);
		else if (!apply_html_option(s, *html, value))
			return false;
	}
	return true;
}

/* ---- output ---- */

/* A run of bytes of the output. */
struct piece {
	const uint8_t *data;
	size_t size;
};

piece piece_of(const buf *b)
{
	return b ? piece{b->data, b->size} : piece{nullptr, 0};
}

/* The pieces of the output, in order: at most the page's head, the
 * contents list between its two tags, the document and the page's end. */
struct pieces {
	piece items[6];
	size_t count = 0;

	void add(piece p) { items[count++] = p; }
};

/* Writes every piece to fd; false, with errno set, when a write fails. */
bool write_pieces(int fd, const pieces &output)
{
	for (size_t i = 0; i < output.count; ++i) {
		const piece &p = output.items[i];
		size_t done = 0;
		while (done < p.size) {
			ssize_t n = write(fd, p.data + done, p.size - done);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				if (n == 0)
					errno = EIO;
				return false;
			}
			done += static_cast<size_t>(n);
		}
	}
	return true;
}

/* The -o file.  A regular file (or one yet to be made) is written whole
 * or not at all: the output goes into a new file beside it, which is
 * synced and then renamed over it, and the folder synced after.  The new
 * file takes the old one's mode, and its owner and group where the
 * program may give them (as root, or a group of its own).  A symbolic
 * link is followed to the file it names, which is made if missing, so
 * the link stays a link.  A hard link to the old file keeps the old
 * content: the name is given a new file.  Something other than a regular
 * file (a device, a pipe) is written to directly.  The output file is
 * opened, as the shell's ">" opens it, before any input is read, and a
 * file the program could not open for writing is not replaced. */
struct output_file {
	int fd = -1;
	bool replacing = false;
	char target[PATH_MAX]; /* the file the links lead to */
};

/* The new file beside the target while it exists, for the handler that
 * removes it when a signal ends the program. */
char temporary_path[PATH_MAX];
volatile sig_atomic_t temporary_exists;

/* The signals that end the program while it writes the new file: an
 * interrupt, a termination, a hang-up, and the file size limit passed. */
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

/* Removes the new file, then ends the program by the signal, which keeps
 * its default action: the exit status tells the signal. */
extern "C" void end_by_signal(int signal_number)
{
	if (temporary_exists)
		unlink(temporary_path);
	std::signal(signal_number, SIG_DFL);
	std::raise(signal_number);
}

void ending_signal_set(sigset_t *set)
{
	sigemptyset(set);
	for (int signal_number : ENDING_SIGNALS)
		sigaddset(set, signal_number);
}

/* Handles the ending signals, but those the program was started with
 * ignored (a hang-up under nohup), which it goes on ignoring. */
void handle_ending_signals()
{
	struct sigaction action = {};
	action.sa_handler = end_by_signal;
	ending_signal_set(&action.sa_mask);
	for (int signal_number : ENDING_SIGNALS) {
		struct sigaction old;
		if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaction(signal_number, &action, nullptr);
	}
}

/* Runs step with the ending signals held back, so that the handler sees
 * the new file's path and existence change together. */
template <typename Step>
auto with_signals_held(Step step)
{
	sigset_t ending, old;
	ending_signal_set(&ending);
	pthread_sigmask(SIG_BLOCK, &ending, &old);
	const auto result = step();
	const int error = errno;
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	errno = error;
	return result;
}

/* Copies the size bytes at text into the PATH_MAX bytes at into, with a
 * terminator; false, errno ENAMETOOLONG, when they do not fit. */
bool copy_path(char *into, const char *text, size_t size)
{
	if (size >= PATH_MAX) {
		errno = ENAMETOOLONG;
		return false;
	}
	std::memcpy(into, text, size);
	into[size] = '\0';
	return true;
}

/* The length of the folder part of path, its last "/" kept (0 when it
 * has none). */
size_t folder_length(const char *path)
{
	const char *slash = std::strrchr(path, '/');
	return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

/* Follows path through the symbolic links it names to the name of a file
 * that is none (which need not exist), into target. */
bool follow_links(const char *path, char *target)
{
	if (!copy_path(target, path, std::strlen(path)))
		return false;
	for (int hops = 0;; ++hops) {
		struct stat st;
		if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode))
			return true;
		if (hops == 40) {
			errno = ELOOP;
			return false;
		}
		char link[PATH_MAX];
		const ssize_t n = readlink(target, link, sizeof link);
		if (n < 0)
			return false;
		if (static_cast<size_t>(n) >= sizeof link) {
			errno = ENAMETOOLONG;
			return false;
		}
		/* A relative link names its file from the link's own folder. */
		const size_t kept = link[0] == '/' ? 0 : folder_length(target);
		if (kept + static_cast<size_t>(n) >= PATH_MAX) {
			errno = ENAMETOOLONG;
			return false;
		}
		std::memcpy(target + kept, link, static_cast<size_t>(n));
		target[kept + static_cast<size_t>(n)] = '\0';
	}
}

/* What the umask leaves of read and write for all: a new file's mode. */
mode_t new_file_mode()
{
	const mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

/* Makes the new file beside out's target, with the old file's mode, owner
 * and group where old is non-null. */
bool make_temporary(output_file *out, const struct stat *old)
{
	const size_t folder = folder_length(out->target);
	constexpr char name[] = ".quillet-XXXXXX";
	const char *dot = folder ? "" : "./";
	if (std::strlen(dot) + folder + sizeof name > PATH_MAX) {
		errno = ENAMETOOLONG;
		return false;
	}
	const int fd = with_signals_held([&] {
		std::memcpy(temporary_path, dot, std::strlen(dot));
		std::memcpy(temporary_path + std::strlen(dot), out->target, folder);
		std::memcpy(temporary_path + std::strlen(dot) + folder, name, sizeof name);
		const int made = mkstemp(temporary_path);
		temporary_exists = made >= 0;
		return made;
	});
	if (fd < 0)
		return false;
	out->fd = fd;
	out->replacing = true;
	if (old) {
		/* Owner and group, or the group alone, where the program may. */
		if (fchown(fd, old->st_uid, old->st_gid) != 0)
			(void)!fchown(fd, static_cast<uid_t>(-1), old->st_gid);
	}
	return fchmod(fd, old ? old->st_mode & 07777 : new_file_mode()) == 0;
}

/* Opens the -o file at path for the output; false, with errno set, when
 * it cannot be written. */
bool open_output(const char *path, output_file *out)
{
	if (!follow_links(path, out->target))
		return false;
	struct stat st;
	if (stat(out->target, &st) != 0)
		return errno == ENOENT && make_temporary(out, nullptr);
	if (!S_ISREG(st.st_mode)) {
		out->fd = open(out->target, O_WRONLY | O_TRUNC | O_NOCTTY);
		return out->fd >= 0;
	}
	/* Refused where the shell's ">" would be refused. */
	const int probe = open(out->target, O_WRONLY | O_NOCTTY);
	if (probe < 0)
		return false;
	close(probe);
	return make_temporary(out, &st);
}

/* Removes the new file, if there is one, and closes the output. */
void abandon_output(output_file *out)
{
	if (out->replacing) {
		with_signals_held([] {
			unlink(temporary_path);
			temporary_exists = 0;
			return 0;
		});
		out->replacing = false;
	}
	if (out->fd >= 0)
		close(out->fd);
	out->fd = -1;
}

/* Syncs the folder that holds path, so that a rename in it lasts.  Only
 * a wish: some file systems cannot sync a folder, and the file is in
 * place already. */
void sync_folder(const char *path)
{
	char folder[PATH_MAX];
	const size_t length = folder_length(path);
	if (!copy_path(folder, length ? path : ".", length ? length : 1))
		return;
	const int fd = open(folder, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return;
	fsync(fd);
	close(fd);
}

/* Writes the output into the file opened, and puts a new file in place;
 * false, with errno set and nothing left behind, when that fails. */
bool finish_output(output_file *out, const pieces &output)
{
	bool done = write_pieces(out->fd, output) && (!out->replacing || fsync(out->fd) == 0);
	int error = done ? 0 : errno;
	if (close(out->fd) != 0 && done) {
		done = false;
		error = errno;
	}
	out->fd = -1;
	const bool replacing = out->replacing;
	if (done && replacing) {
		done = with_signals_held([out] {
			const bool renamed = rename(temporary_path, out->target) == 0;
			temporary_exists = !renamed;
			return renamed;
		});
		error = errno;
	}
	if (!done) {
		abandon_output(out);
		errno = error;
		return false;
	}
	out->replacing = false;
	if (replacing)
		sync_folder(out->target);
	return true;
}

/* ---- memory ---- */

/* A conversion touches fresh memory of about four times the input's size:
 * the input, the parser's working copy of it and the HTML.  Where the
 * first touch of each small page costs a fault, that costs about as much
 * as the conversion.  So large blocks are made to come from the heap,
 * which keeps what is freed, and the heap is grown once to that size and
 * marked for huge pages, which the system then gives where it has them.
 * Only a hint: nothing changes where the calls are not known. */
void prepare_heap(size_t input_size)
{
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD) && defined(MADV_HUGEPAGE)
	constexpr uintptr_t huge_page = 2 * 1024 * 1024;
	/* Twice the largest block a buffer can be, and more than glibc takes
	 * as a mapping threshold: large blocks then stay in the heap. */
	constexpr int heap_block_limit = 32 * 1024 * 1024;
	if (input_size < huge_page)
		return;
	mallopt(M_MMAP_THRESHOLD, heap_block_limit);
	mallopt(M_TRIM_THRESHOLD, 4 * heap_block_limit);
	const size_t size = 4 * input_size + huge_page;
	void *block = std::malloc(size);
	if (!block)
		return;
	const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + huge_page - 1) & ~(huge_page - 1);
	const uintptr_t last = (reinterpret_cast<uintptr_t>(block) + size) & ~(huge_page - 1);
	if (last > first)
		madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
	std::free(block);
#else
	(void)input_size;
#endif
}

/* ---- input ---- */

enum class read_status { ok, failed, too_large, no_memory };

/* Grows text to hold at least more bytes beyond its content, doubling its
 * capacity so that reading stays linear, up to the buffer limit. */
bool make_room(buf *text, size_t more)
{
	size_t want = text->capacity * 2;
	if (want < text->size + more)
		want = text->size + more;
	if (want > BUF_MAX_SIZE)
		want = BUF_MAX_SIZE;
	return bufgrow(text, want) == 0;
}

/* The bytes read past a full text are held on the heap: the program runs
 * on a small stack. */
constexpr size_t READ_CHUNK = 65536;

/* Memory from malloc, freed when it goes out of scope. */
template <typename T>
using malloc_ptr = std::unique_ptr<T, decltype(&std::free)>;

/* Reads fd to its end, appending to text.  Reading stops as soon as the
 * text would pass the buffer limit, so an endless input ends at once. */
read_status read_all(int fd, buf *text)
{
	malloc_ptr<uint8_t> chunk(nullptr, &std::free);
	for (;;) {
		ssize_t n;
		if (text->size < text->capacity) {
			n = read(fd, text->data + text->size, text->capacity - text->size);
			if (n > 0) {
				text->size += static_cast<size_t>(n);
				continue;
			}
		} else {
			/* A full buffer grows only when there is more to read. */
			if (!chunk)
				chunk.reset(static_cast<uint8_t *>(std::malloc(READ_CHUNK)));
			if (!chunk)
				return read_status::no_memory;
			n = read(fd, chunk.get(), READ_CHUNK);
			if (n > 0) {
				const size_t got = static_cast<size_t>(n);
				if (got > BUF_MAX_SIZE - text->size)
					return read_status::too_large;
				if (!make_room(text, got))
					return read_status::no_memory;
				std::memcpy(text->data + text->size, chunk.get(), got);
				text->size += got;
				continue;
			}
		}
		if (n == 0)
			return read_status::ok;
		if (errno != EINTR)
			return read_status::failed;
	}
}

/* Reads the file open at fd to its end, appending to text: one of known
 * size into a buffer grown to that size at once, and not at all when it
 * is larger than the limit. */
read_status read_from(int fd, buf *text)
{
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
		if (static_cast<unsigned long long>(st.st_size) > BUF_MAX_SIZE - text->size)
			return read_status::too_large;
		if (bufgrow(text, text->size + static_cast<size_t>(st.st_size)) < 0)
			return read_status::no_memory;
	}
	return read_all(fd, text);
}

/* Says why the input shown could not be read. */
void complain_about_input(const char *shown, read_status status, int error)
{
	switch (status) {
	case read_status::ok:
		break;
	case read_status::failed:
		complain("%s: %s", shown, std::strerror(error));
		break;
	case read_status::too_large:
		complain("%s: the input is larger than the limit of %lu bytes", shown,
		         static_cast<unsigned long>(BUF_MAX_SIZE));
		break;
	case read_status::no_memory:
		complain("%s", OUT_OF_MEMORY);
		break;
	}
}

/* Appends the input named (a file, or "-" for standard input) to text;
 * false after saying why it cannot. */
bool read_input(const char *name, buf *text)
{
	const bool standard = std::strcmp(name, "-") == 0;
	const char *shown = shown_input(name);
	const int fd = standard ? STDIN_FILENO : open(name, O_RDONLY);
	if (fd < 0) {
		complain("%s: %s", shown, std::strerror(errno));
		return false;
	}
	const read_status status = read_from(fd, text);
	const int error = errno;
	if (!standard)
		close(fd);
	complain_about_input(shown, status, error);
	return status == read_status::ok;
}

/* Appends the inputs, in order, to text: standard input when none is
 * named.  An input that does not end its last line is followed by a line
 * feed, so that the next one starts a line of its own.  ends[i] gets the
 * size of the text after input i.  False after saying why one cannot be
 * read. */
bool read_inputs(const word_list &inputs, buf *text, size_t *ends)
{
	const size_t count = inputs.empty() ? 1 : inputs.count;
	for (size_t i = 0; i < count; ++i) {
		if (text->size && text->data[text->size - 1] != '\n')
			bufputc(text, '\n');
		if (!read_input(inputs.empty() ? "-" : inputs[i], text))
			return false;
		ends[i] = text->size;
	}
	return true;
}

/* ---- the page ---- */

/* The header's HTML without its tags: the text a reader sees, with its
 * character references still written as such, which a title takes. */
void put_untagged(buf *ob, std::string_view html)
{
	bool in_tag = false;
	size_t run = 0;
	for (size_t i = 0; i < html.size(); ++i) {
		const char c = html[i];
		if (in_tag) {
			in_tag = c != '>';
			run = i + 1;
		} else if (c == '<') {
			bufput(ob, html.data() + run, i - run);
			in_tag = true;
		}
	}
	if (!in_tag)
		bufput(ob, html.data() + run, html.size() - run);
}

template <size_t N>
void put(buf *ob, const char (&literal)[N])
{
	bufput(ob, literal, N - 1);
}

/* Ends a void element, XHTML-style when the fragment is. */
void end_void(buf *ob, bool xhtml)
{
	if (xhtml)
		put(ob, "/>\n");
	else
		put(ob, ">\n");
}

void put_escaped(buf *ob, const char *text)
{
	velmora_escape_html(ob, reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

/* The title: the one asked for, else the first header's text (HTML
 * already), else the name of the first file without its folder. */
void put_title(buf *ob, const settings &s, const buf *header)
{
	if (s.title) {
		put_escaped(ob, s.title);
		return;
	}
	if (header) {
		size_t start = 0, end = header->size;
		while (start < end && std::strchr(" \t\n", header->data[start]))
			start++;
		while (end > start && std::strchr(" \t\n", header->data[end - 1]))
			end--;
		bufput(ob, header->data + start, end - start);
		return;
	}
	if (!s.inputs.empty() && std::strcmp(s.inputs[0], "-") != 0) {
		const char *slash = std::strrchr(s.inputs[0], '/');
		put_escaped(ob, slash ? slash + 1 : s.inputs[0]);
	}
}

void put_page_head(buf *ob, const settings &s, const buf *header)
{
	const bool xhtml = s.request.render_flags & HTML_FLAG_XHTML;
	put(ob, "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\"");
	end_void(ob, xhtml);
	put(ob, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"");
	end_void(ob, xhtml);
	put(ob, "<title>");
	put_title(ob, s, header);
	put(ob, "</title>\n");
	if (s.css) {
		put(ob, "<link rel=\"stylesheet\" href=\"");
		velmora_escape_href(ob, reinterpret_cast<const uint8_t *>(s.css), std::strlen(s.css));
		put(ob, "\"");
		end_void(ob, xhtml);
	}
	put(ob, "</head>\n<body>\n");
}

constexpr std::string_view NAV_OPEN = "<nav>\n";
constexpr std::string_view NAV_CLOSE = "</nav>\n";
constexpr std::string_view PAGE_TAIL = "</body>\n</html>\n";

piece piece_of(std::string_view text)
{
	return piece{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

/* The output in order: the page's head, the contents list, the document,
 * the page's end. */
pieces output_pieces(const settings &s, const conversion &result, const buf *head)
{
	pieces output;
	if (s.page)
		output.add(piece_of(head));
	if (result.toc && result.toc->size) {
		output.add(piece_of(NAV_OPEN));
		output.add(piece_of(result.toc.get()));
		output.add(piece_of(NAV_CLOSE));
	}
	output.add(piece_of(result.html.get()));
	if (s.page)
		output.add(piece_of(PAGE_TAIL));
	return output;
}

/* ---- the program ---- */

int out_of_memory()
{
	complain("%s", OUT_OF_MEMORY);
	return PROGRAM_FAILED;
}

/* The input that makes the HTML too long, read after the inputs before it:
 * the first whose end, with everything before it, converts to too much,
 * found by halving.  ends are the ends of the inputs in text, as read. */
const char *input_too_long(const settings &s, const buf *text, const size_t *ends)
{
	if (s.inputs.count <= 1)
		return s.inputs.empty() ? "-" : s.inputs[0];
	size_t low = 0, high = s.inputs.count - 1;
	while (low < high) {
		const size_t middle = low + (high - low) / 2;
		conversion trial;
		if (convert(text->data, ends[middle], s.request, nullptr, &trial) == conversion_status::too_long)
			high = middle;
		else
			low = middle + 1;
	}
	return s.inputs[low];
}

/* Whether the conversion went well; says why not. */
bool report(conversion_status status)
{
	switch (status) {
	case conversion_status::ok:
		return true;
	case conversion_status::too_long:
		complain(HTML_TOO_LONG, static_cast<unsigned long>(BUF_MAX_SIZE));
		return false;
	case conversion_status::no_memory:
		break;
	}
	out_of_memory();
	return false;
}

void put_usage_row(buf *ob, const char *name, const char *argument, const char *summary)
{
	constexpr size_t column = 22;
	size_t width = std::strlen(name) + (argument ? std::strlen(argument) + 1 : 0);
	bufprintf(ob, "  %s%s%s%*s %s\n", name, argument ? " " : "", argument ? argument : "",
	          static_cast<int>(width < column ? column - width : 0), "", summary);
}

void put_usage(buf *ob)
{
	put(ob, "usage: quillet [option ...] [-o FILE] [FILE ...]\n\n"
	        "Converts the Markdown FILEs, one document read in order (standard input\n"
	        "when none is named, or for \"-\"), to HTML on standard output.\n"
	        "Options may be shortened to any unique beginning; \"--\" ends them.\n\n");
	for (const program_option &option : program_options)
		put_usage_row(ob, option.name, option.argument, option.summary);
	for (const html_option *option = html_options; option->name; ++option)
		if (in_program(*option))
			put_usage_row(ob, option->name, takes_value_here(*option) ? option->argument : nullptr,
			              option->summary);
}

/* Prints --help or --version to standard output. */
int print_information(const settings &s)
{
	buf_ptr text(bufnew(4096));
	if (!text)
		return out_of_memory();
	if (s.help)
		put_usage(text.get());
	else
		bufprintf(text.get(), "quillet %s (Markdown library %s)\n", QUILLET_PACKAGE_VERSION, QL_VERSION);
	pieces output;
	output.add(piece_of(text.get()));
	if (!write_pieces(STDOUT_FILENO, output)) {
		complain("%s: %s", STANDARD_OUTPUT, std::strerror(errno));
		return PROGRAM_FAILED;
	}
	return PROGRAM_OK;
}

/* The bytes of the inputs that are regular files, as far as they tell. */
size_t size_of_files(const word_list &inputs)
{
	size_t total = 0;
	for (const char *name : inputs) {
		struct stat st;
		if (std::strcmp(name, "-") != 0 && stat(name, &st) == 0 && S_ISREG(st.st_mode))
			total += static_cast<size_t>(st.st_size);
	}
	return total;
}

/* The head of the page; null after saying why it cannot be made.  title,
 * the first header's text, is HTML already, and gets the typographic pass
 * the document got. */
buf_ptr page_head(const settings &s, buf_ptr title)
{
	const drop_watch watch;
	if (title && !title->size)
		title.reset();
	/* A title takes no markup to hold a stranger's bidirectional controls. */
	if (title && s.request.safe) {
		buf_ptr plain(bufnew(title->size + 1));
		if (!plain) {
			out_of_memory();
			return nullptr;
		}
		if (qlhtml_isolate_bidi(plain.get(), title->data, title->size, HTML_BIDI_REMOVE))
			title = std::move(plain);
	}
	if (title && s.request.smartypants) {
		title = smartypants(title->data, title->size);
		if (!title) {
			out_of_memory();
			return nullptr;
		}
	}
	buf_ptr head(bufnew(512));
	if (!head) {
		out_of_memory();
		return nullptr;
	}
	put_page_head(head.get(), s, title.get());
	if (!report(watch.check()))
		return nullptr;
	return head;
}

/* Says why the output file cannot be written; PROGRAM_FAILED. */
int output_failed(const settings &s)
{
	complain("%s: %s", s.output, std::strerror(errno));
	return PROGRAM_FAILED;
}

/* Converts the inputs into the output, opened already; fails after
 * saying why. */
int convert_into(const settings &s, output_file *out)
{
	const size_t expected = size_of_files(s.inputs);
	if (expected <= BUF_MAX_SIZE)
		prepare_heap(expected);
	buf_ptr text(bufnew(65536));
	if (!text)
		return out_of_memory();
	/* The ends of the inputs in the text, for naming the one that makes
	 * the HTML too long. */
	const malloc_ptr<size_t> ends(
		static_cast<size_t *>(std::calloc(s.inputs.empty() ? 1 : s.inputs.count, sizeof(size_t))), &std::free);
	if (!ends)
		return out_of_memory();
	if (!read_inputs(s.inputs, text.get(), ends.get()))
		return PROGRAM_FAILED;

	/* A page given no title takes its first header's text. */
	const bool titled = s.page && !s.title;
	render_request request = s.request;
	request.headers = titled;
	conversion result;
	const conversion_status status = convert(text->data, text->size, request, nullptr, &result);
	if (status == conversion_status::too_long) {
		complain("%s: " HTML_TOO_LONG_TEXT, shown_input(input_too_long(s, text.get(), ends.get())),
		         static_cast<unsigned long>(BUF_MAX_SIZE));
		return PROGRAM_FAILED;
	}
	if (!report(status))
		return PROGRAM_FAILED;
	text.reset();
	buf_ptr title(titled ? bufnew(64) : nullptr);
	if (titled && !title)
		return out_of_memory();
	if (titled && result.headers.count())
		put_untagged(title.get(), result.headers.html_of(result.headers[0]));

	buf_ptr head;
	if (s.page && !(head = page_head(s, std::move(title))))
		return PROGRAM_FAILED;
	const pieces output = output_pieces(s, result, head.get());
	if (!s.output) {
		if (write_pieces(STDOUT_FILENO, output))
			return PROGRAM_OK;
		complain("%s: %s", STANDARD_OUTPUT, std::strerror(errno));
		return PROGRAM_FAILED;
	}
	return finish_output(out, output) ? PROGRAM_OK : output_failed(s);
}

int run(const settings &s)
{
	output_file out;
	if (s.output) {
		handle_ending_signals();
		if (!open_output(s.output, &out)) {
			const int error = errno;
			abandon_output(&out);
			errno = error;
			return output_failed(s);
		}
	}
	const int status = convert_into(s, &out);
	abandon_output(&out);
	return status;
}

/* The stack of the thread that converts, whatever stack the program was
 * started with: deep enough for every level the nesting limit allows, so
 * that the output does not depend on the shell's stack limit and a small
 * one cannot make a conversion fail. */
constexpr size_t CONVERSION_STACK = 8 * 1024 * 1024;

/* A run on the converting thread: what it runs, the signal mask it takes,
 * and its status. */
struct thread_run {
	const settings *s;
	sigset_t mask;
	int status;
};

void *run_thread(void *arg)
{
	thread_run *r = static_cast<thread_run *>(arg);
	pthread_sigmask(SIG_SETMASK, &r->mask, nullptr);
	r->status = run(*r->s);
	return nullptr;
}

/* Runs on a thread with a stack of CONVERSION_STACK, or on this one when
 * no such thread can be had.  This thread holds the ending signals back
 * meanwhile, so that they reach the converting thread, whose handler
 * removes the new file. */
int run_on_own_stack(const settings &s)
{
	thread_run r = {&s, {}, PROGRAM_FAILED};
	sigset_t ending;
	ending_signal_set(&ending);
	pthread_sigmask(SIG_BLOCK, &ending, &r.mask);
	pthread_attr_t attr;
	pthread_t thread;
	bool started = pthread_attr_init(&attr) == 0;
	if (started) {
		started = pthread_attr_setstacksize(&attr, CONVERSION_STACK) == 0 &&
		          pthread_create(&thread, &attr, run_thread, &r) == 0;
		pthread_attr_destroy(&attr);
	}
	if (!started) {
		pthread_sigmask(SIG_SETMASK, &r.mask, nullptr);
		return run(s);
	}
	pthread_join(thread, nullptr);
	return r.status;
}

} // namespace

int quillet_program_main(int argc, char *argv[])
{
	settings s;
	if (!parse_command_line(argc, argv, &s))
		return PROGRAM_USAGE;
	if (s.help || s.version)
		return print_information(s);
	return run_on_own_stack(s);
}

int main(int argc, char *argv[])
{
	return quillet_program_main(argc, argv);
}
