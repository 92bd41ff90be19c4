/* The quillet program: Markdown files or standard input to HTML, on
 * standard output or into a file, with the options of quillet::html. */
#ifndef QUILLET_PROGRAM_H
#define QUILLET_PROGRAM_H

/* Exit statuses. */
enum program_status {
	PROGRAM_OK = 0,
	PROGRAM_FAILED = 1, /* an input, the output or memory failed */
	PROGRAM_USAGE = 2   /* the command line is wrong */
};

/* Runs the program on its command line; returns its exit status. */
int quillet_program_main(int argc, char *argv[]);

#endif
