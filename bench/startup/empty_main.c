/* The reference of the start-up bench: a program that does nothing, linked to exactly the shared
 * libraries that korvid needs (bench/startup/CMakeLists.txt). */
int main(void)
{
    return 0;
}
