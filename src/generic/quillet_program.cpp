/* The quillet program: reads Markdown from files or standard input, converts
 * it as quillet::html does, with the same options, and writes the HTML, a
 * fragment or a whole page, to standard output or into a file.  Every
 * failure is one line on standard error and an exit status. */
#include "quillet_program.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "conversion.h"
#include "html.h"
#include "markdown.h"
#include "velmora_href_e.h"
#include "velmora_html_e.h"

namespace {

constexpr const char STANDARD_INPUT[] = "standard input";
constexpr const char STANDARD_OUTPUT[] = "standard output";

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
	{"--version", program_kind::version, nullptr, "print the versions"},
};

/* What the command line asks for. */
struct settings {
	render_request request;
	const char *output = nullptr;
	bool page = false;
	const char *title = nullptr;
	const char *css = nullptr;
	std::vector<const char *> inputs; /* "-" is standard input; none means it too */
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

/* The row of html_options named by word, exactly or as the start of only
 * one name, as quillet::html takes them; null when none or several begin
 * with it (*ambiguous then says whether several did). */
const html_option *find_html_option(std::string_view word, bool *ambiguous)
{
	const html_option *found = nullptr;
	int candidates = 0;
	for (const html_option *option = html_options; option->name; ++option) {
		if (word == option->name)
			return option;
		if (begins_with(option->name, word)) {
			found = option;
			candidates++;
		}
	}
	*ambiguous = candidates > 1;
	return candidates == 1 ? found : nullptr;
}

const program_option *find_program_option(std::string_view word)
{
	for (const program_option &option : program_options)
		if (word == option.name)
			return &option;
	return nullptr;
}

/* The names an ambiguous word begins, for the error message. */
std::string names_beginning(std::string_view word)
{
	std::string names;
	for (const html_option *option = html_options; option->name; ++option) {
		if (!begins_with(option->name, word))
			continue;
		if (!names.empty())
			names += ", ";
		names += option->name;
	}
	return names;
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
		s->output = value;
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
	for (int i = 1; i < argc; ++i) {
		const char *word = argv[i];
		if (options_ended || word[0] != '-' || !word[1]) {
			s->inputs.push_back(word);
			continue;
		}
		if (std::strcmp(word, "--") == 0) {
			options_ended = true;
			continue;
		}

		const program_option *own = find_program_option(word);
		bool ambiguous = false;
		const html_option *html = own ? nullptr : find_html_option(word, &ambiguous);
		if (!own && !html) {
			if (ambiguous)
				complain("ambiguous option \"%s\": %s", word, names_beginning(word).c_str());
			else
				complain("unknown option \"%s\"; quillet --help lists the options", word);
			return false;
		}

		if (html && html->kind == option_kind::command) {
			complain("option \"%s\" runs a Tcl command, which quillet::html can and the program cannot",
			         html->name);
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

/* Writes every piece to fd; false, with errno set, when a write fails. */
bool write_pieces(int fd, const std::vector<piece> &pieces)
{
	for (const piece &p : pieces) {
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

/* The folder a file path names its file in. */
std::string folder_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

/* Closes fd after writing to it; false when either failed, errno then
 * telling the first failure. */
bool close_written(int fd, bool written)
{
	const int error = errno;
	const bool closed = close(fd) == 0;
	if (!written)
		errno = error;
	return written && closed;
}

/* Writes the pieces into a new file beside target, which then replaces
 * it, with the permissions given; nothing is left behind when that fails. */
bool replace_file(const std::string &target, mode_t mode, const std::vector<piece> &pieces)
{
	std::string temporary = folder_of(target) + "/.quillet-XXXXXX";
	const int fd = mkstemp(&temporary[0]);
	if (fd < 0)
		return false;
	if (close_written(fd, fchmod(fd, mode) == 0 && write_pieces(fd, pieces)) &&
	    rename(temporary.c_str(), target.c_str()) == 0)
		return true;
	const int error = errno;
	unlink(temporary.c_str());
	errno = error;
	return false;
}

/* What the umask leaves of read and write for all: a new file's mode. */
mode_t new_file_mode()
{
	const mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

/* Writes the pieces to the file at path, whole or not at all: a regular
 * file is replaced by a new one, which keeps its permissions, and a link
 * is followed to the file it names.  Something other than a regular file
 * (a device, a pipe) is written to directly, as it holds nothing that a
 * failed write could spoil.  False, with errno set, when the file cannot
 * be written. */
bool write_file(const char *path, const std::vector<piece> &pieces)
{
	struct stat st;
	if (stat(path, &st) != 0)
		return replace_file(path, new_file_mode(), pieces);
	if (!S_ISREG(st.st_mode)) {
		const int fd = open(path, O_WRONLY | O_TRUNC);
		return fd >= 0 && close_written(fd, write_pieces(fd, pieces));
	}
	char *real = realpath(path, nullptr);
	if (!real)
		return false;
	const std::string target = real;
	std::free(real);
	return replace_file(target, st.st_mode & 07777, pieces);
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

/* Reads fd to its end, appending to text.  Reading stops as soon as the
 * text would pass the buffer limit, so an endless input ends at once. */
read_status read_all(int fd, buf *text)
{
	uint8_t chunk[65536];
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
			n = read(fd, chunk, sizeof chunk);
			if (n > 0) {
				const size_t got = static_cast<size_t>(n);
				if (got > BUF_MAX_SIZE - text->size)
					return read_status::too_large;
				if (!make_room(text, got))
					return read_status::no_memory;
				std::memcpy(text->data + text->size, chunk, got);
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
	const char *shown = standard ? STANDARD_INPUT : name;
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
 * named.  False after saying why one cannot be read. */
bool read_inputs(const std::vector<const char *> &inputs, buf *text)
{
	if (inputs.empty())
		return read_input("-", text);
	for (const char *name : inputs)
		if (!read_input(name, text))
			return false;
	return true;
}

/* ---- the page ---- */

/* The HTML renderer, keeping the first header's text for the page's
 * title.  Its own record comes first, as the renderer's callbacks read the
 * opaque pointer as their record. */
struct title_renderer {
	html_render_options options;
	void (*header)(buf *ob, const buf *text, int level, void *opaque);
	buf *title;
	bool seen;
};

/* The header's HTML without its tags: the text a reader sees, with its
 * character references still written as such, which a title takes. */
void put_untagged(buf *ob, const buf *html)
{
	bool in_tag = false;
	size_t run = 0;
	for (size_t i = 0; i < html->size; ++i) {
		const uint8_t c = html->data[i];
		if (in_tag) {
			in_tag = c != '>';
			run = i + 1;
		} else if (c == '<') {
			bufput(ob, html->data + run, i - run);
			in_tag = true;
		}
	}
	if (!in_tag)
		bufput(ob, html->data + run, html->size - run);
}

void note_title(buf *ob, const buf *text, int level, void *opaque)
{
	title_renderer *self = static_cast<title_renderer *>(opaque);
	if (!self->seen && text)
		put_untagged(self->title, text);
	self->seen = true;
	self->header(ob, text, level, opaque);
}

/* Makes document the HTML renderer for render_flags, with r keeping the
 * first header's text in title. */
void fill_title_renderer(title_renderer *r, document_renderer *document, unsigned int render_flags, buf *title)
{
	qlhtml_renderer(&document->callbacks, &r->options, render_flags);
	r->header = document->callbacks.header;
	r->title = title;
	r->seen = false;
	document->callbacks.header = note_title;
	document->record = &r->options;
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
std::vector<piece> output_pieces(const settings &s, const conversion &result, const buf *head)
{
	std::vector<piece> pieces;
	if (s.page)
		pieces.push_back(piece_of(head));
	if (result.toc && result.toc->size) {
		pieces.push_back(piece_of(NAV_OPEN));
		pieces.push_back(piece_of(result.toc.get()));
		pieces.push_back(piece_of(NAV_CLOSE));
	}
	pieces.push_back(piece_of(result.html.get()));
	if (s.page)
		pieces.push_back(piece_of(PAGE_TAIL));
	return pieces;
}

/* ---- the program ---- */

int out_of_memory()
{
	complain("%s", OUT_OF_MEMORY);
	return PROGRAM_FAILED;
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
		if (option->kind != option_kind::command)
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
	if (!write_pieces(STDOUT_FILENO, {piece_of(text.get())})) {
		complain("%s: %s", STANDARD_OUTPUT, std::strerror(errno));
		return PROGRAM_FAILED;
	}
	return PROGRAM_OK;
}

/* The bytes of the inputs that are regular files, as far as they tell. */
size_t size_of_files(const std::vector<const char *> &inputs)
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

/* Writes the output to the -o file or standard output. */
int write_output(const settings &s, const std::vector<piece> &pieces)
{
	const bool written = s.output ? write_file(s.output, pieces) : write_pieces(STDOUT_FILENO, pieces);
	if (written)
		return PROGRAM_OK;
	complain("%s: %s", s.output ? s.output : STANDARD_OUTPUT, std::strerror(errno));
	return PROGRAM_FAILED;
}

int run(const settings &s)
{
	const size_t expected = size_of_files(s.inputs);
	if (expected <= BUF_MAX_SIZE)
		prepare_heap(expected);
	buf_ptr text(bufnew(65536));
	if (!text)
		return out_of_memory();
	if (!read_inputs(s.inputs, text.get()))
		return PROGRAM_FAILED;

	/* A page given no title takes its first header's text. */
	const bool titled = s.page && !s.title;
	buf_ptr title(titled ? bufnew(64) : nullptr);
	if (titled && !title)
		return out_of_memory();
	title_renderer title_keeper;
	document_renderer document;
	if (titled)
		fill_title_renderer(&title_keeper, &document, s.request.render_flags, title.get());
	conversion result;
	if (!report(convert(text->data, text->size, s.request, titled ? &document : nullptr, &result)))
		return PROGRAM_FAILED;
	text.reset();

	buf_ptr head;
	if (s.page && !(head = page_head(s, std::move(title))))
		return PROGRAM_FAILED;
	return write_output(s, output_pieces(s, result, head.get()));
}

} // namespace

int quillet_program_main(int argc, char *argv[])
{
	try {
		settings s;
		if (!parse_command_line(argc, argv, &s))
			return PROGRAM_USAGE;
		if (s.help || s.version)
			return print_information(s);
		return run(s);
	} catch (const std::bad_alloc &) {
		return out_of_memory();
	}
}

int main(int argc, char *argv[])
{
	return quillet_program_main(argc, argv);
}
