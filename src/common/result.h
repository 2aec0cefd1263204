#pragma once

// How a function tells what happened, one way across the tree:
//
// - A step whose caller branches on how it went returns a named result: an
//   `enum class [[nodiscard]]` whose values say what happened. Below are the
//   three every room gives: Check (an input check), Verdict (a comparison
//   with the flash), Outcome (a job, done or failed); a type of its own when
//   the caller must tell more apart (ReadResult, MtdResult, CommandStatus,
//   EnvLock, ...). A failure is reported where it is seen unless the type's
//   comment says otherwise, so a caller only decides what comes next.
// - A result that carries data with its outcome is a `struct [[nodiscard]]`.
// - A thin wrapper of a system call answers as the call does: a count or a
//   descriptor (>= 0), or -errno. Nothing is reported; errno is left as the
//   call set it, so a caller may report() the failure at once.
// - bool only answers a question its name asks (is_..., ..._fits,
//   ..._agrees, ..._unchanged, whether a word parses): never "it worked".
//
// [[nodiscard]] on every result type, and on each -errno wrapper, makes a
// dropped result a compile error: each one is a step whose failure would go
// unseen.

// How a check of a command's input ended.
enum class [[nodiscard]] Check{
    passed,
    refused,  // the line that says why is printed; nothing was touched
};

// What a comparison of the flash with what it should hold found.
enum class [[nodiscard]] Verdict{
    holds,    // it holds it, every read clean
    differs,  // it doesn't, or couldn't be read clean: the lines say where
};

// How a job over the flash or a file ended.
enum class [[nodiscard]] Outcome{
    done,
    failed,  // reported where it was seen
};
