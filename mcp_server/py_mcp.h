// Module qz7_mcp on Python objects: the four tools, the child-process runner and the
// server.
//
// Every tool checks its path, runs the qz7 command line once in a child process and
// returns the child's output as its text. Paths from the client are made absolute
// against the server's working folder before they are checked and handed to the
// child (which runs in ROOT); texts that name a path show it as the client gave it.
// The module's ROOT and QZ7 (the start script) and sys.executable are read at every
// call, so a replaced value is the one used.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qz7::mcp::py {

namespace py = pybind11;

// The child's output text and its exit status.
struct ChildResult {
  py::str text;
  int status = 0;
};

// Runs [sys.executable, QZ7, *args] in ROOT with standard input from /dev/null, both
// outputs captured together (decoded as UTF-8, undecodable bytes replaced, line ends
// made "\n"), for at most timeout seconds (then the child is killed and
// subprocess.TimeoutExpired raised). The text: standard output, then "\n" and standard
// error when that holds more than white space, stripped; "(exit N, no output)" when
// nothing is left. The GIL is free while the child runs. Once the server is asked to
// stop (ask_children_to_end), the child is sent SIGTERM, so that it ends through its
// clean-up, removing what it was writing, and killed when it still runs 10 s later; its
// text is returned as ever. An error that cuts the wait short (Ctrl-C of a program that
// calls _run) ends the child the same way before it goes on.
ChildResult run_child(py::handle args, py::handle timeout);

// The stop of the server: from ask_children_to_end() on, every child that run_child
// waits for, now or later, is ended; serve_children() lets children run again.
void ask_children_to_end();
void serve_children();

// _run(args, timeout=600): the text of run_child.
py::str run_text(py::handle args, py::handle timeout);

// The tools.
py::str qz7_compress(py::str input_path, py::str output_path, py::str domain, bool queryable);
py::str qz7_info(py::str qz7_path);
py::str qz7_query(py::str qz7_path, py::str sql);
py::str qz7_verify_integrity(py::str qz7_path);

// Creates the server object mcp = FastMCP("qz7") on m and registers the four tools,
// in order, as callables that carry the tool's name, its description and a signature
// the server library reads.
void add_server(py::module_& m);

// main(argv=None): serves over standard input and output until the client closes or a
// stop signal (SIGINT, SIGTERM, SIGHUP) ends it, and with it a call in progress.
py::object main(py::handle argv);

// The module object, for the attributes read at call time: remember_module notes it
// while the module loads (under the name it was imported by), mcp_module finds it.
void remember_module(py::module_& m);
py::module_ mcp_module();

}  // namespace qz7::mcp::py
