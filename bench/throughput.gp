# Bar chart of the relay throughput table.
# Usage: gnuplot -e "data='throughput.tsv'; out='throughput.png'" throughput.gp
set terminal pngcairo size 1100,560 font ",11"
set output out
set title "Relay throughput into a file (median MB/s, higher is better)"
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set ylabel "MB/s"
set yrange [0:*]
set grid ytics
set key top right title "line length"
set key autotitle columnheader
set xtics nomirror rotate by -20 scale 0
plot for [i=2:4] data using i:xtic(1), \
     for [i=2:4] data using ($0 + (i - 3) * 0.25):i:(sprintf("%.0f", column(i))) \
         with labels offset 0,0.7 font ",8" notitle
