// The cost of starting and ending a process at all: statically linked, so not
// even the dynamic loader runs.
int main()
{
    return 0;
}
