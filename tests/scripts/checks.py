"""The scripts' tests report each case the same way: a line "ok" or "FAIL" and its name,
then one indented line per problem."""


def check(name, problems):
    """Prints the case; problems are strings, false values (no problem) are passed over.
    True when the case passed."""
    problems = [problem for problem in problems if problem]
    print("%s %s" % ("FAIL" if problems else "ok  ", name), flush=True)
    for problem in problems:
        print("     " + problem)
    return not problems
