/* Renders a Markdown file as an HTML page with a table of contents: the
 * contents renderer writes the list of links, the HTML renderer writes the
 * document with the matching header anchors.
 *
 *   toc_page FILE > page.html
 */
#include <stdio.h>
#include <stdlib.h>

#include <quillet/html.h>
#include <quillet/markdown.h>

/* Reads the whole file into a new buffer, or returns null. */
static struct buf *read_file(const char *path)
{
	FILE *in = fopen(path, "rb");
	struct buf *text;
	char chunk[4096];
	size_t n;

	if (!in)
		return NULL;
	text = bufnew(sizeof chunk);
	while (text && (n = fread(chunk, 1, sizeof chunk, in)) > 0)
		bufput(text, chunk, n);
	fclose(in);
	return text;
}

static void write_buf(const struct buf *b)
{
	if (b && b->size)
		fwrite(b->data, 1, b->size, stdout);
}

/* One render of text with a freshly initialised renderer. */
static void render(struct buf *ob, const struct buf *text, const struct ql_callbacks *callbacks,
                   struct html_render_options *options)
{
	struct ql_markdown *md = ql_markdown_new(EXT_TABLES | EXT_FENCED_CODE, 16, callbacks, options);
	if (!md)
		return;
	ql_markdown_render(ob, text->data, text->size, md);
	ql_markdown_free(md);
}

int main(int argc, char **argv)
{
	struct ql_callbacks callbacks;
	struct html_render_options options;
	struct buf *text, *toc, *body;

	if (argc != 2) {
		fprintf(stderr, "usage: toc_page FILE\n");
		return 2;
	}
	text = read_file(argv[1]);
	if (!text) {
		fprintf(stderr, "toc_page: cannot read %s\n", argv[1]);
		return 1;
	}

	toc = bufnew(1024);
	qlhtml_toc_renderer(&callbacks, &options);
	render(toc, text, &callbacks, &options);

	body = bufnew(4096);
	qlhtml_renderer(&callbacks, &options, HTML_FLAG_TOC);
	render(body, text, &callbacks, &options);

	printf("<!DOCTYPE html>\n<html>\n<body>\n<nav>\n");
	write_buf(toc);
	printf("</nav>\n<main>\n");
	write_buf(body);
	printf("</main>\n</body>\n</html>\n");

	bufrelease(body);
	bufrelease(toc);
	bufrelease(text);
	return 0;
}
