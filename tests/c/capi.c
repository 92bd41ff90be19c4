/* Compiled as C: the public headers and the library are usable from C. */
#include <stdio.h>
#include <string.h>

#include "autolink.h"
#include "buffer.h"
#include "html.h"
#include "html_smartypants.h"
#include "markdown.h"
#include "stack.h"
#include "velmora_href_e.h"
#include "velmora_html_e.h"

/* Takes one small document through buffer, renderer and parser; a failed check is counted here and
   the run goes on, the total deciding the exit status. */
static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "failed: %s\n", what);
		failures++;
	}
}

int main(void)
{
	struct ql_callbacks callbacks;
	struct html_render_options options;
	struct ql_markdown *md;
	struct buf *ob = bufnew(64);
	int major, minor, revision;
	static const char doc[] = "# Hi\n";

	check(ob != NULL, "bufnew");
	bufputs(ob, "abc");
	/* The size is tested first, so memcmp never reads past a shorter result. */
	check(ob->size == 3 && memcmp(ob->data, "abc", 3) == 0, "bufputs");
	bufreset(ob);

	qlhtml_renderer(&callbacks, &options, 0);
	md = ql_markdown_new(EXT_TABLES, 16, &callbacks, &options);
	check(md != NULL, "ql_markdown_new");
	/* Less 1 for the terminating NUL: five bytes are rendered. */
	ql_markdown_render(ob, (const uint8_t *)doc, sizeof doc - 1, md);
	/* Must be read before md is freed. */
	check(md->work_bufs[WORK_BLOCK].size == 0 && md->work_bufs[WORK_SPAN].size == 0, "pools empty");
	ql_markdown_free(md);

	ql_version(&major, &minor, &revision);
	check(major == 1 && minor == 15 && revision == 2, "ql_version");

	bufrelease(ob);
	if (!failures)
		puts("C API: all checks passed");
	/* Collapsed to 0 or 1, as a raw count of 256 could reach the shell as 0. */
	return failures != 0;
}
