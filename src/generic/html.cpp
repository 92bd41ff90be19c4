/* HTML renderer (placeholder until the renderer lands: an empty table). */
#include "html.h"

#include <cstring>

void qlhtml_renderer(struct ql_callbacks *callbacks, struct html_render_options *options,
                     unsigned int render_flags)
{
	std::memset(callbacks, 0, sizeof *callbacks);
	std::memset(options, 0, sizeof *options);
	options->flags = render_flags;
}

void qlhtml_toc_renderer(struct ql_callbacks *callbacks, struct html_render_options *options)
{
	qlhtml_renderer(callbacks, options, HTML_FLAG_TOC);
}

int qlhtml_is_tag(const uint8_t *, size_t, const char *)
{
	return HTML_TAG_NONE;
}
